// Mono terminal: a terminal window bar with its three lights and a blinking cursor, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:0;right:0;top:0;height:56px;background:var(--bg-soft);border-bottom:1px solid var(--hairline)');
    var lights = ['#ff5f56', '#ffbd2e', '#27c93f'];
    for (var k = 0; k < 3; k++) add('left:' + (28 + k * 28) + 'px;top:20px;width:16px;height:16px;border-radius:50%;background:' + lights[k]);
    var cur = add('left:var(--pad-x);bottom:70px;width:28px;height:52px;background:var(--accent)');
    if (cur.animate && !(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches)) cur.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 1000, iterations: Infinity, easing: 'steps(2, jump-none)' });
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
