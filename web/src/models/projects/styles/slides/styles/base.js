(function () {
  var reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  function ready(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else fn();
  }
  window.Slides = { reducedMotion: reduced, ready: ready, WIDTH: 1280, HEIGHT: 720 };
  ready(function () {
    var slides = Array.prototype.slice.call(document.querySelectorAll('.slide'));
    if (!slides.length) return;
    function fit() {
      var z = Math.min(window.innerWidth / 1280, window.innerHeight / 720);
      document.documentElement.style.zoom = Math.abs(z - 1) <= 0.01 ? '' : String(z);
    }
    fit();
    window.addEventListener('resize', fit);
    if (slides.length < 2 && !document.body.hasAttribute('data-deck')) return;
    var current = 0;
    function go(i) {
      current = Math.max(0, Math.min(slides.length - 1, i));
      slides[current].scrollIntoView({ block: 'center', behavior: reduced ? 'auto' : 'smooth' });
    }
    document.addEventListener('keydown', function (e) {
      if (e.key === 'ArrowRight' || e.key === 'PageDown' || e.key === ' ') go(current + 1);
      else if (e.key === 'ArrowLeft' || e.key === 'PageUp') go(current - 1);
      else if (e.key === 'Home') go(0);
      else if (e.key === 'End') go(slides.length - 1);
      else return;
      e.preventDefault();
    });
  });
})();
