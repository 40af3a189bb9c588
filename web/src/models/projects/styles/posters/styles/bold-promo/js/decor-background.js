// Bold promo: two blurred gradient orbs glowing from opposite corners, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    var flip = i % 2 === 1;
    add((flip ? 'left' : 'right') + ':-14%;top:-30%;width:62%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle at 40% 40%,var(--accent),transparent 62%);opacity:.55;filter:blur(30px)');
    add((flip ? 'right' : 'left') + ':-18%;bottom:-46%;width:58%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle,var(--accent2),transparent 60%);opacity:.5;filter:blur(40px)');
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
