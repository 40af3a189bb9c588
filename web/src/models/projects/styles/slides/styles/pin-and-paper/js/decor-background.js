// Pin & paper: strips of tape and a safety pin holding the sheet to the board, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:60px;top:-10px;width:130px;height:34px;background:rgba(255,255,255,.55);transform:rotate(-6deg)');
    add('right:70px;top:-8px;width:120px;height:34px;background:rgba(255,255,255,.55);transform:rotate(5deg)');
    add('right:60px;bottom:50px;width:110px;height:26px;border:4px solid var(--ink);border-radius:14px 40px 40px 14px;transform:rotate(-20deg);opacity:.75');
    add('right:150px;bottom:78px;width:14px;height:14px;border-radius:50%;background:var(--ink);opacity:.75');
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
