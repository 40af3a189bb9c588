// Gilded emerald: an Art Deco sunburst fanning from the top and a stepped gold frame, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:50%;top:-300px;width:900px;height:900px;margin-left:-450px;border-radius:50%;background:repeating-conic-gradient(from 0deg,var(--accent) 0 1.5deg,transparent 1.5deg 10deg);opacity:.28;-webkit-mask:radial-gradient(circle,transparent 22%,#000 23%,#000 60%,transparent 61%);mask:radial-gradient(circle,transparent 22%,#000 23%,#000 60%,transparent 61%)');
    add('inset:30px;border:2px solid var(--accent)');
    add('inset:44px;border:1px solid var(--accent);opacity:.7');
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
