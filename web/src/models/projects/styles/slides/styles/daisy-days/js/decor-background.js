// Daisy days: hand-drawn daisies and sparkles tucked into the corners, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:40px;top:24px;font:400 150px/1 serif;color:#ffffff;text-shadow:0 0 0 var(--ink);-webkit-text-stroke:3px var(--ink)', '✿');
    add('right:150px;top:120px;font:400 60px/1 serif;color:var(--accent3);-webkit-text-stroke:2px var(--ink)', '✿');
    add('left:36px;bottom:20px;font:400 110px/1 serif;color:var(--accent2);-webkit-text-stroke:2px var(--ink)', '✿');
    add('right:90px;bottom:60px;font:400 42px/1 serif;color:var(--accent)', '✦');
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
