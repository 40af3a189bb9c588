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
    function fit() {
      var w = poster.offsetWidth || 1080, h = poster.offsetHeight || 1440;
      var z = Math.min(window.innerWidth / w, window.innerHeight / h);
      document.documentElement.style.zoom = Math.abs(z - 1) <= 0.01 ? '' : String(z);
    }
    fit();
    window.addEventListener('resize', fit);
  });
})();
