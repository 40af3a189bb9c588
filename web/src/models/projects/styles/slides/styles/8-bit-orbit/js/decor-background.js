// 8-bit orbit: pixel stars and a blocky orbit ring in neon, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    var spots = [[8, 12], [88, 18], [72, 80], [18, 86], [94, 60], [50, 8], [34, 92]];
    for (var k = 0; k < spots.length; k++) {
      var c = k % 3 === 0 ? 'var(--accent2)' : k % 3 === 1 ? 'var(--accent)' : 'var(--accent3)';
      add('left:' + spots[(k + i) % spots.length][0] + '%;top:' + spots[k][1] + '%;width:8px;height:8px;background:' + c + ';box-shadow:8px 0 ' + c + ',-8px 0 ' + c + ',0 8px ' + c + ',0 -8px ' + c);
    }
    add('right:-120px;bottom:-160px;width:460px;height:460px;border-radius:50%;border:8px dashed var(--accent);opacity:.35');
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
