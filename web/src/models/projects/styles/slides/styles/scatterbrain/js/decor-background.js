// Scatterbrain: tilted sticky notes with a strip of tape on the edges of the board, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    var cs = ['var(--accent)', 'var(--accent2)', 'var(--accent3)'];
    add('right:-30px;top:' + (50 + (i % 3) * 20) + 'px;width:220px;height:210px;background:' + cs[i % 3] + ';transform:rotate(6deg);box-shadow:0 10px 18px rgba(0,0,0,.12)');
    add('right:60px;top:' + (36 + (i % 3) * 20) + 'px;width:90px;height:26px;background:rgba(255,255,255,.6);transform:rotate(-4deg)');
    add('left:-50px;bottom:-40px;width:190px;height:180px;background:' + cs[(i + 1) % 3] + ';transform:rotate(-8deg);box-shadow:0 10px 18px rgba(0,0,0,.12)');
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
