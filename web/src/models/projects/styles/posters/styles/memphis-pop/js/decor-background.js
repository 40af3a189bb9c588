// Memphis pop: Memphis shapes: a blue squiggle, a yellow disc, a red triangle and confetti dots, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-70px;top:-70px;width:240px;height:240px;border-radius:50%;background:var(--accent3)');
    add('left:-50px;bottom:-40px;width:0;height:0;border-left:80px solid transparent;border-right:80px solid transparent;border-bottom:140px solid var(--accent);transform:rotate(-12deg)');
    add('right:-40px;bottom:120px;width:240px;height:60px;background:radial-gradient(circle at 30px 0,transparent 22px,var(--accent2) 23px 33px,transparent 34px) 0 30px/60px 60px repeat-x;transform:rotate(-80deg)');
    add('left:16px;top:16px;width:56px;height:200px;background:radial-gradient(var(--ink) 4px,transparent 4.5px) 0 0/26px 26px;opacity:.6');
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
