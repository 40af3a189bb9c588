// Memphis pop: Memphis shapes: a blue squiggle, a yellow disc, a red triangle and confetti dots, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:60px;top:60px;width:220px;height:220px;border-radius:50%;background:var(--accent3)');
    add('left:60px;bottom:70px;width:0;height:0;border-left:90px solid transparent;border-right:90px solid transparent;border-bottom:156px solid var(--accent);transform:rotate(-12deg)');
    add('right:40px;bottom:240px;width:300px;height:60px;background:radial-gradient(circle at 30px 0,transparent 22px,var(--accent2) 23px 33px,transparent 34px) 0 30px/60px 60px repeat-x;transform:rotate(-8deg)');
    add('left:40px;top:40px;width:260px;height:160px;background:radial-gradient(var(--ink) 4px,transparent 4.5px) 0 0/26px 26px;opacity:.6');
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
