// Aurora night: violet-green aurora ribbons and a scatter of stars, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:-20%;right:-20%;top:6%;height:420px;background:linear-gradient(100deg,transparent 10%,var(--accent2) 40%,var(--accent) 70%,transparent 90%);filter:blur(50px);opacity:.55;transform:rotate(-10deg)');
    var stars = [[12, 8], [30, 20], [78, 12], [88, 34], [64, 28], [8, 40], [46, 6], [92, 70]];
    for (var k = 0; k < stars.length; k++) add('left:' + stars[k][0] + '%;top:' + stars[k][1] + '%;width:' + (k % 3 + 2) + 'px;height:' + (k % 3 + 2) + 'px;border-radius:50%;background:#fff;opacity:.8');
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
