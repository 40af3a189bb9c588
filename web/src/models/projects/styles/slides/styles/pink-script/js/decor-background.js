// Pink script: a hot-pink neon glow and a thin script underline of light, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-12%;top:-40%;width:60%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle,var(--accent),transparent 65%);opacity:.35;filter:blur(30px)');
    add('left:var(--pad-x);bottom:56px;width:180px;height:3px;border-radius:3px;background:var(--accent);box-shadow:0 0 12px var(--accent),0 0 28px var(--accent)');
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
