// Vapor retro: a striped retro sun over a neon perspective grid, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:50%;top:34%;width:560px;height:560px;margin-left:-280px;border-radius:50%;background:linear-gradient(180deg,var(--accent3),var(--accent) 70%);-webkit-mask:repeating-linear-gradient(180deg,#000 0 34px,transparent 34px 44px);mask:repeating-linear-gradient(180deg,#000 0 34px,transparent 34px 44px);opacity:.9');
    add('left:-30%;right:-30%;bottom:-4%;height:36%;background-image:linear-gradient(var(--accent2) 2px,transparent 2px),linear-gradient(90deg,var(--accent2) 2px,transparent 2px);background-size:80px 60px;transform:perspective(420px) rotateX(58deg);transform-origin:bottom;opacity:.75');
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
