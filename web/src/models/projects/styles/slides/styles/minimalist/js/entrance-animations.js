(function () {
  var items = document.querySelectorAll('[data-animate]');
  items.forEach(function (el, i) {
    el.style.opacity = '0';
    el.style.transform = 'translateY(12px)';
    el.style.transition = 'opacity 0.4s ease ' + i * 80 + 'ms, transform 0.4s ease ' + i * 80 + 'ms';
  });
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      items.forEach(function (el) { el.style.opacity = '1'; el.style.transform = 'none'; });
    });
  });
})();
