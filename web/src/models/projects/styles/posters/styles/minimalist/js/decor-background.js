(function () {
  document.querySelectorAll('.poster').forEach(function (slide) {
    var rule = document.createElement('div');
    rule.setAttribute('aria-hidden', 'true');
    rule.style.cssText = 'position:absolute;left:96px;right:96px;top:48px;height:0;border-top:1px solid var(--hairline);pointer-events:none;z-index:0';
    slide.insertBefore(rule, slide.firstChild);
  });
})();
