// Electric lime: electric-lime slashes cutting across a dark floor, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:-10%;right:-10%;bottom:-40px;height:60px;background:var(--accent);transform:rotate(-6deg)');
    add('left:-10%;right:-10%;bottom:50px;height:14px;background:var(--accent);transform:rotate(-6deg);opacity:.5');
    add('left:-10%;right:-10%;top:-30px;height:40px;background:var(--accent);transform:rotate(-6deg);opacity:.8');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.poster'), function (host, i) {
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
