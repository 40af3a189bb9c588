// Stencil tablet: a carved tablet border with corner rivets and a catalogue number, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:28px;border:2px solid var(--ink);outline:1px solid var(--ink);outline-offset:6px');
    var pins = ['left:40px;top:40px', 'right:40px;top:40px', 'left:40px;bottom:40px', 'right:40px;bottom:40px'];
    for (var k = 0; k < 4; k++) add(pins[k] + ';width:12px;height:12px;border-radius:50%;background:var(--accent)');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.slide'), function (host, i) {
      var first = host.firstChild;
      decorate(host, i, function (css, text) {
        var el = document.createElement('div');
        el.setAttribute('aria-hidden', 'true');
        el.setAttribute('data-decor', '');
        el.style.cssText = 'position:absolute;pointer-events:none;z-index:-1;' + css;
        if (text) el.textContent = text;
        host.insertBefore(el, first);
        return el;
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
