(function () {
  var reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  function ready(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else fn();
  }
  window.Poster = { reducedMotion: reduced, ready: ready, WIDTH: 1080, HEIGHT: 1440 };
  ready(function () {
    var poster = document.querySelector('.poster');
    if (!poster) return;
    // The scale at which the sheet is laid out (below), 1 when its blocks fit.
    var scale = 1;
    function fit() {
      var w = (poster.offsetWidth || 1080) * scale, h = (poster.offsetHeight || 1440) * scale;
      var z = Math.min(window.innerWidth / w, window.innerHeight / h);
      document.documentElement.style.zoom = Math.abs(z - 1) <= 0.01 ? '' : String(z);
    }
    fit();
    window.addEventListener('resize', fit);

    // The styles set their type for the tall sheet; on a shorter canvas (square,
    // landscape) or with a long text the blocks would run past the edge and be
    // clipped. The sheet is then laid out larger, in the canvas's proportions,
    // and zoomed back to the canvas: type, spacing and decoration shrink
    // together, by the least that keeps every block inside the padding.
    var MIN_SCALE = 0.3;
    function blocks() {
      return Array.prototype.filter.call(poster.children, function (el) { return el.classList.contains('block'); });
    }
    // Measured in the sheet's own coordinates (the blocks share its zoom).
    function fits(list) {
      var box = poster.getBoundingClientRect();
      var k = poster.offsetHeight ? box.height / poster.offsetHeight : 1;
      var cs = getComputedStyle(poster);
      var top = box.top + parseFloat(cs.paddingTop) * k - 0.5, bottom = box.bottom - parseFloat(cs.paddingBottom) * k + 0.5;
      var left = box.left + parseFloat(cs.paddingLeft) * k - 0.5, right = box.right - parseFloat(cs.paddingRight) * k + 0.5;
      return list.every(function (el) {
        var r = el.getBoundingClientRect();
        return r.top >= top && r.bottom <= bottom && r.left >= left && r.right <= right;
      });
    }
    var canvas = null;
    function setScale(z) {
      scale = z;
      if (z >= 1) {
        poster.style.removeProperty('zoom');
        poster.style.removeProperty('width');
        poster.style.removeProperty('height');
        return;
      }
      poster.style.zoom = String(z);
      poster.style.width = canvas.w / z + 'px';
      poster.style.height = canvas.h / z + 'px';
    }
    var fitting = false;
    function fitBlocks() {
      var list = blocks();
      if (fitting || !list.length) return;
      fitting = true;
      setScale(1);
      canvas = { w: poster.offsetWidth, h: poster.offsetHeight };
      if (canvas.w && canvas.h && !fits(list)) {
        var lo = MIN_SCALE, hi = 1;
        for (var i = 0; i < 10; i++) {
          var mid = (lo + hi) / 2;
          setScale(mid);
          if (fits(list)) lo = mid; else hi = mid;
        }
        setScale(Math.floor(lo * 1000) / 1000);
      }
      fitting = false;
    }
    fitBlocks();
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitBlocks);
    // Text typed in place, a count-up that widens its number, late layout.
    if (window.ResizeObserver) {
      var pending = false;
      var ro = new ResizeObserver(function () {
        if (pending) return;
        pending = true;
        requestAnimationFrame(function () { pending = false; fitBlocks(); });
      });
      blocks().forEach(function (el) { ro.observe(el); });
    }
  });
})();
