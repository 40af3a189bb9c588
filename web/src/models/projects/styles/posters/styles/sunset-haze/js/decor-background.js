// Sunset haze: a glowing low sun with haze bands, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:50%;bottom:-14%;width:760px;height:760px;margin-left:-380px;border-radius:50%;background:radial-gradient(circle,#fff3c4,rgba(255,243,196,.2) 60%,transparent 70%)');
    for (var k = 0; k < 3; k++) add('left:0;right:0;bottom:' + (120 + k * 60) + 'px;height:' + (10 - k * 3) + 'px;background:rgba(255,255,255,.35)');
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
