// Retro windows: a Windows 95 window: blue title bar with its three buttons and a bevelled frame, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:14px;border:2px solid;border-color:#ffffff #404040 #404040 #ffffff;box-shadow:inset -2px -2px #808080,inset 2px 2px #dfdfdf');
    var bar = add('left:18px;right:18px;top:18px;height:30px;background:linear-gradient(90deg,var(--accent),#1084d0)');
    bar.style.font = '700 15px/30px var(--font-head)'; bar.style.color = '#fff'; bar.style.paddingLeft = '10px';
    bar.textContent = 'presentation.exe';
    for (var k = 0; k < 3; k++) add('right:' + (24 + k * 26) + 'px;top:22px;width:22px;height:20px;background:#c0c0c0;border:2px solid;border-color:#fff #404040 #404040 #fff');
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
