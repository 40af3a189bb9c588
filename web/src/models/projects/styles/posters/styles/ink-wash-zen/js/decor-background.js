// Ink wash zen: a sumi ink wash and a red seal, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:-10%;bottom:8%;width:80%;height:200px;border-radius:50%;background:radial-gradient(ellipse,rgba(27,27,27,.22),transparent 70%);transform:rotate(-6deg)');
    add('right:90px;bottom:110px;width:110px;height:110px;background:var(--accent);border-radius:6px;box-shadow:inset 0 0 0 8px var(--accent),inset 0 0 0 11px rgba(245,242,234,.7)');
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
