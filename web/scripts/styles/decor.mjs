// Signature decorations: the body of `decorate(host, i, add)` for each kind.
// `host` is a .slide or the .poster, `i` its index (to vary the picture from
// slide to slide), `add(css, text)` places one absolutely positioned,
// non-interactive element behind the content and returns it.
// Sizes are in % or px of the 1280 x 720 slide / 1080 x 1440 poster.

export const DECOR = {
  hairlines: {
    what: 'two hairlines framing the content, top and bottom',
    js: `add('left:var(--pad-x);right:var(--pad-x);top:40px;height:0;border-top:var(--rule)');
    add('left:var(--pad-x);right:var(--pad-x);bottom:60px;height:0;border-top:var(--rule)');`,
  },
  bars: {
    what: 'a navy spine down the left edge and a light panel in the top-right corner',
    js: `add('left:0;top:0;bottom:0;width:14px;background:var(--accent)');
    add('right:0;top:0;width:22%;height:10px;background:var(--ink)');
    add('right:48px;bottom:44px;width:120px;height:120px;background:radial-gradient(var(--hairline) 2px,transparent 2.5px) 0 0/16px 16px');`,
  },
  frame: {
    what: 'a thin double rule framing the page like a printed spread',
    js: `add('inset:24px;border:3px double var(--hairline)');
    add('left:50%;top:24px;width:60px;margin-left:-30px;height:3px;background:var(--accent)');`,
  },
  orbs: {
    what: 'two blurred gradient orbs glowing from opposite corners',
    js: `var flip = i % 2 === 1;
    add((flip ? 'left' : 'right') + ':-14%;top:-30%;width:62%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle at 40% 40%,var(--accent),transparent 62%);opacity:.55;filter:blur(30px)');
    add((flip ? 'right' : 'left') + ':-18%;bottom:-46%;width:58%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle,var(--accent2),transparent 60%);opacity:.5;filter:blur(40px)');`,
  },
  blobs: {
    what: 'three soft colour blobs peeking in from the corners',
    js: `var r = ['58% 42% 63% 37% / 45% 55% 45% 55%', '40% 60% 35% 65% / 60% 40% 60% 40%'];
    add('right:-90px;top:-110px;width:340px;height:300px;border-radius:' + r[i % 2] + ';background:var(--accent2);opacity:.85');
    add('left:-80px;bottom:-120px;width:300px;height:280px;border-radius:' + r[(i + 1) % 2] + ';background:var(--accent3);opacity:.9');
    add('right:14%;bottom:-40px;width:90px;height:90px;border-radius:50%;background:var(--accent);opacity:.9');`,
  },
  glyph: {
    what: 'a giant star glyph bleeding off the right edge and a yellow baseline bar',
    js: `add('right:-60px;bottom:-150px;font:400 620px/1 var(--font-head);color:var(--accent);opacity:.12', GLYPH);
    add('left:var(--pad-x);bottom:48px;width:64px;height:6px;background:var(--accent)');`,
  },
  redblock: {
    what: 'a red block cut into the right edge and a heavy black base rule',
    js: `add('right:0;top:' + (i % 2 ? '56%' : '0') + ';width:18%;height:44%;background:var(--accent)');
    add('left:var(--pad-x);right:var(--pad-x);bottom:60px;height:8px;background:var(--ink)');`,
  },
  coralsun: {
    what: 'an oversized coral disc rising from the bottom-right corner',
    js: `add('right:-140px;bottom:-220px;width:560px;height:560px;border-radius:50%;background:var(--accent);opacity:.92');
    add('right:330px;bottom:60px;width:14px;height:14px;border-radius:50%;background:var(--ink)');`,
  },
  masthead: {
    what: 'a newspaper masthead rule (thick over thin) across the top',
    js: `add('left:var(--pad-x);right:var(--pad-x);top:34px;height:6px;background:var(--ink)');
    add('left:var(--pad-x);right:var(--pad-x);top:46px;height:1px;background:var(--ink)');
    add('left:var(--pad-x);width:140px;bottom:40px;height:6px;background:var(--accent)');`,
  },
  boldgrid: {
    what: 'a heavy black grid with one neon-yellow cell',
    js: `add('inset:0;background-image:linear-gradient(var(--hairline) 2px,transparent 2px),linear-gradient(90deg,var(--hairline) 2px,transparent 2px);background-size:160px 160px;background-position:-2px -2px');
    add('right:160px;top:' + (160 * (i % 3)) + 'px;width:160px;height:160px;background:var(--accent);border:3px solid var(--ink)');`,
  },
  blocks: {
    what: 'pastel-neon blocks with chunky black borders and hard shadows',
    js: `add('right:-40px;top:-40px;width:260px;height:200px;background:var(--accent2);border:4px solid var(--ink);box-shadow:8px 8px 0 var(--ink)');
    add('right:150px;bottom:-60px;width:180px;height:180px;border-radius:50%;background:var(--accent3);border:4px solid var(--ink)');
    add('left:-30px;bottom:70px;width:90px;height:40px;background:var(--accent);border:4px solid var(--ink)');`,
  },
  rawframe: {
    what: 'a thick inner frame with an offset shadow block',
    js: `add('inset:22px;border:4px solid var(--ink)');
    add('right:22px;top:22px;width:110px;height:40px;background:var(--accent2);border-left:4px solid var(--ink);border-bottom:4px solid var(--ink)');`,
  },
  stripes: {
    what: 'an activist banner: diagonal stripes in poster red, blue and yellow',
    js: `add('right:-80px;top:-80px;width:360px;height:360px;transform:rotate(45deg);background:repeating-linear-gradient(90deg,var(--accent2) 0 28px,var(--accent3) 28px 56px,var(--accent) 56px 84px)');
    add('left:0;right:0;bottom:0;height:14px;background:var(--accent)');`,
  },
  confetti: {
    what: 'multi-colour shapes scattered along the edges',
    js: `add('right:80px;top:60px;width:90px;height:90px;border-radius:50%;background:var(--accent)');
    add('right:200px;top:40px;width:60px;height:60px;background:var(--accent2);transform:rotate(12deg)');
    add('right:60px;bottom:70px;width:0;height:0;border-left:50px solid transparent;border-right:50px solid transparent;border-bottom:86px solid var(--accent3)');
    add('left:0;bottom:0;width:100%;height:10px;background:linear-gradient(90deg,var(--accent) 0 33%,var(--accent2) 33% 66%,var(--accent3) 66%)');`,
  },
  pixels: {
    what: 'pixel stars and a blocky orbit ring in neon',
    js: `var spots = [[8, 12], [88, 18], [72, 80], [18, 86], [94, 60], [50, 8], [34, 92]];
    for (var k = 0; k < spots.length; k++) {
      var c = k % 3 === 0 ? 'var(--accent2)' : k % 3 === 1 ? 'var(--accent)' : 'var(--accent3)';
      add('left:' + spots[(k + i) % spots.length][0] + '%;top:' + spots[k][1] + '%;width:8px;height:8px;background:' + c + ';box-shadow:8px 0 ' + c + ',-8px 0 ' + c + ',0 8px ' + c + ',0 -8px ' + c);
    }
    add('right:-120px;bottom:-160px;width:460px;height:460px;border-radius:50%;border:8px dashed var(--accent);opacity:.35');`,
  },
  win95: {
    what: 'a Windows 95 window: blue title bar with its three buttons and a bevelled frame',
    js: `add('inset:14px;border:2px solid;border-color:#ffffff #404040 #404040 #ffffff;box-shadow:inset -2px -2px #808080,inset 2px 2px #dfdfdf');
    var bar = add('left:18px;right:18px;top:18px;height:30px;background:linear-gradient(90deg,var(--accent),#1084d0)');
    bar.style.font = '700 15px/30px var(--font-head)'; bar.style.color = '#fff'; bar.style.paddingLeft = '10px';
    bar.textContent = 'presentation.exe';
    for (var k = 0; k < 3; k++) add('right:' + (24 + k * 26) + 'px;top:22px;width:22px;height:20px;background:#c0c0c0;border:2px solid;border-color:#fff #404040 #404040 #fff');`,
  },
  ribbons: {
    what: 'rainbow cassette ribbons running along the bottom and up the right side',
    js: `var cs = ['var(--accent)', 'var(--accent2)', '#F2C94C', 'var(--accent3)', '#2D6CDF'];
    for (var k = 0; k < cs.length; k++) {
      add('left:0;right:' + (90 + k * 22) + 'px;bottom:' + (30 + k * 14) + 'px;height:14px;background:' + cs[k]);
      add('right:' + (90 + k * 22) + 'px;top:0;bottom:' + (30 + k * 14) + 'px;width:14px;background:' + cs[k]);
    }`,
  },
  capsules: {
    what: 'pastel pill shapes floating at the edges',
    js: `add('right:-60px;top:70px;width:320px;height:110px;border-radius:999px;background:var(--accent2);transform:rotate(-18deg)');
    add('right:90px;bottom:-30px;width:240px;height:90px;border-radius:999px;background:var(--accent3);transform:rotate(12deg)');
    add('right:70px;top:230px;width:80px;height:80px;border-radius:50%;background:var(--accent)');`,
  },
  daisies: {
    what: 'hand-drawn daisies and sparkles tucked into the corners',
    js: `add('right:40px;top:24px;font:400 150px/1 serif;color:#ffffff;text-shadow:0 0 0 var(--ink);-webkit-text-stroke:3px var(--ink)', '✿');
    add('right:150px;top:120px;font:400 60px/1 serif;color:var(--accent3);-webkit-text-stroke:2px var(--ink)', '✿');
    add('left:36px;bottom:20px;font:400 110px/1 serif;color:var(--accent2);-webkit-text-stroke:2px var(--ink)', '✿');
    add('right:90px;bottom:60px;font:400 42px/1 serif;color:var(--accent)', '✦');`,
  },
  notes: {
    what: 'tilted sticky notes with a strip of tape on the edges of the board',
    js: `var cs = ['var(--accent)', 'var(--accent2)', 'var(--accent3)'];
    add('right:-30px;top:' + (50 + (i % 3) * 20) + 'px;width:220px;height:210px;background:' + cs[i % 3] + ';transform:rotate(6deg);box-shadow:0 10px 18px rgba(0,0,0,.12)');
    add('right:60px;top:' + (36 + (i % 3) * 20) + 'px;width:90px;height:26px;background:rgba(255,255,255,.6);transform:rotate(-4deg)');
    add('left:-50px;bottom:-40px;width:190px;height:180px;background:' + cs[(i + 1) % 3] + ';transform:rotate(-8deg);box-shadow:0 10px 18px rgba(0,0,0,.12)');`,
  },
  zine: {
    what: 'photocopied tape strips, halftone dots and a green cut-out corner',
    js: `add('right:0;top:0;width:0;height:0;border-top:180px solid var(--accent);border-left:180px solid transparent');
    add('left:-20px;top:40px;width:150px;height:34px;background:rgba(255,255,255,.55);transform:rotate(-8deg)');
    add('right:60px;bottom:40px;width:220px;height:140px;background:radial-gradient(var(--ink) 1.6px,transparent 2px) 0 0/10px 10px;opacity:.35');`,
  },
  pins: {
    what: 'strips of tape and a safety pin holding the sheet to the board',
    js: `add('left:60px;top:-10px;width:130px;height:34px;background:rgba(255,255,255,.55);transform:rotate(-6deg)');
    add('right:70px;top:-8px;width:120px;height:34px;background:rgba(255,255,255,.55);transform:rotate(5deg)');
    add('right:60px;bottom:50px;width:110px;height:26px;border:4px solid var(--ink);border-radius:14px 40px 40px 14px;transform:rotate(-20deg);opacity:.75');
    add('right:150px;bottom:78px;width:14px;height:14px;border-radius:50%;background:var(--ink);opacity:.75');`,
  },
  glow: {
    what: 'a hot-pink neon glow and a thin script underline of light',
    js: `add('right:-12%;top:-40%;width:60%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle,var(--accent),transparent 65%);opacity:.35;filter:blur(30px)');
    add('left:var(--pad-x);bottom:56px;width:180px;height:3px;border-radius:3px;background:var(--accent);box-shadow:0 0 12px var(--accent),0 0 28px var(--accent)');`,
  },
  tritone: {
    what: 'three colour bands (pink, mustard, burgundy) along the right edge',
    js: `add('right:0;top:0;bottom:0;width:40px;background:var(--accent)');
    add('right:40px;top:0;bottom:0;width:18px;background:var(--accent2)');
    add('right:58px;top:0;bottom:0;width:8px;background:var(--ink)');`,
  },
  sunblock: {
    what: 'a solar-yellow disc behind an indigo horizon line',
    js: `add('right:70px;top:' + (60 + (i % 2) * 40) + 'px;width:300px;height:300px;border-radius:50%;background:var(--accent2)');
    add('left:0;right:0;bottom:90px;height:2px;background:var(--ink);opacity:.8');`,
  },
  table: {
    what: 'a long-table setting: a rust runner with a plate and its rim',
    js: `add('left:0;right:0;bottom:0;height:64px;background:var(--accent2)');
    add('right:180px;bottom:22px;width:170px;height:170px;border-radius:50%;border:3px solid var(--accent);background:var(--bg)');
    add('right:210px;bottom:52px;width:110px;height:110px;border-radius:50%;border:1px solid var(--accent)');`,
  },
  midcentury: {
    what: 'mid-century shapes: a burnt-orange half disc over a sage circle',
    js: `add('right:70px;top:80px;width:260px;height:260px;border-radius:50%;background:var(--accent2);opacity:.85');
    add('right:150px;top:210px;width:260px;height:130px;border-radius:0 0 130px 130px;background:var(--accent)');
    add('left:var(--pad-x);bottom:44px;width:60px;height:60px;border:3px solid var(--accent);border-radius:50%');`,
  },
  leaves: {
    what: 'two quiet leaf shapes leaning in from the corner',
    js: `add('right:-30px;top:-50px;width:220px;height:340px;border-radius:0 100% 0 100%;background:var(--accent2, var(--accent));opacity:.28;transform:rotate(18deg)');
    add('right:120px;top:-80px;width:120px;height:260px;border-radius:0 100% 0 100%;background:var(--accent);opacity:.32;transform:rotate(-12deg)');
    add('left:var(--pad-x);bottom:40px;width:50px;height:2px;background:var(--accent)');`,
  },
  wash: {
    what: 'a faint sage watercolour wash behind the top-right corner',
    js: `add('right:-10%;top:-30%;width:60%;aspect-ratio:1.3;border-radius:50%;background:radial-gradient(ellipse,var(--accent),transparent 68%);opacity:.28');
    add('left:var(--pad-x);right:var(--pad-x);bottom:44px;height:0;border-top:var(--rule)');`,
  },
  axes: {
    what: 'a plotted pair of axes with tick marks, like a figure in a thesis',
    js: `add('left:56px;top:48px;bottom:56px;width:0;border-left:1px solid var(--muted)');
    add('left:56px;right:56px;bottom:56px;height:0;border-top:1px solid var(--muted)');
    add('left:56px;right:56px;bottom:50px;height:12px;background:repeating-linear-gradient(90deg,var(--muted) 0 1px,transparent 1px 80px);opacity:.7');`,
  },
  graph: {
    what: 'cobalt graph paper, fine and major lines',
    js: `add('inset:0;background-image:linear-gradient(var(--hairline) 1px,transparent 1px),linear-gradient(90deg,var(--hairline) 1px,transparent 1px);background-size:32px 32px;opacity:.7');
    add('inset:0;background-image:linear-gradient(var(--faint) 1px,transparent 1px),linear-gradient(90deg,var(--faint) 1px,transparent 1px);background-size:160px 160px;opacity:.35');`,
  },
  tablet: {
    what: 'a carved tablet border with corner rivets and a catalogue number',
    js: `add('inset:28px;border:2px solid var(--ink);outline:1px solid var(--ink);outline-offset:6px');
    var pins = ['left:40px;top:40px', 'right:40px;top:40px', 'left:40px;bottom:40px', 'right:40px;bottom:40px'];
    for (var k = 0; k < 4; k++) add(pins[k] + ';width:12px;height:12px;border-radius:50%;background:var(--accent)');`,
  },
  signal: {
    what: 'gold signal bars rising in the bottom-right corner',
    js: `for (var k = 0; k < 4; k++) add('right:' + (80 + (3 - k) * 28) + 'px;bottom:56px;width:16px;height:' + (24 + k * 22) + 'px;background:var(--accent);opacity:' + (0.4 + k * 0.2));
    add('left:var(--pad-x);right:var(--pad-x);top:44px;height:0;border-top:1px solid var(--hairline)');`,
  },
  ledger: {
    what: 'ledger ruling: faint lines and a double margin rule',
    js: `add('inset:0;background:repeating-linear-gradient(180deg,transparent 0 47px,var(--hairline) 47px 48px)');
    add('left:64px;top:0;bottom:0;width:5px;border-left:1px solid var(--muted);border-right:1px solid var(--muted);opacity:.6');`,
  },
  // Posters
  neon: {
    what: 'cyan and magenta neon tubes glowing along the frame',
    js: `add('left:40px;right:40px;top:40px;height:4px;border-radius:4px;background:var(--accent);box-shadow:0 0 14px var(--accent),0 0 34px var(--accent)');
    add('right:40px;top:40px;bottom:40px;width:4px;border-radius:4px;background:var(--accent2);box-shadow:0 0 14px var(--accent2),0 0 34px var(--accent2)');
    add('left:-20%;bottom:-10%;width:80%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle,var(--accent2),transparent 62%);opacity:.25;filter:blur(30px)');`,
  },
  heavyframe: {
    what: 'a heavy black frame with an orange tab',
    js: `add('inset:28px;border:16px solid var(--ink)');
    add('right:28px;bottom:28px;width:180px;height:60px;background:var(--accent)');`,
  },
  sun: {
    what: 'a glowing low sun with haze bands',
    js: `add('left:50%;bottom:-14%;width:760px;height:760px;margin-left:-380px;border-radius:50%;background:radial-gradient(circle,#fff3c4,rgba(255,243,196,.2) 60%,transparent 70%)');
    for (var k = 0; k < 3; k++) add('left:0;right:0;bottom:' + (120 + k * 60) + 'px;height:' + (10 - k * 3) + 'px;background:rgba(255,255,255,.35)');`,
  },
  deco: {
    what: 'an Art Deco sunburst fanning from the top and a stepped gold frame',
    js: `add('left:50%;top:-300px;width:900px;height:900px;margin-left:-450px;border-radius:50%;background:repeating-conic-gradient(from 0deg,var(--accent) 0 1.5deg,transparent 1.5deg 10deg);opacity:.28;-webkit-mask:radial-gradient(circle,transparent 22%,#000 23%,#000 60%,transparent 61%);mask:radial-gradient(circle,transparent 22%,#000 23%,#000 60%,transparent 61%)');
    add('inset:30px;border:2px solid var(--accent)');
    add('inset:44px;border:1px solid var(--accent);opacity:.7');`,
  },
  swiss: {
    what: 'a bold red square on the grid and thin column rules',
    js: `add('right:0;top:0;width:46%;height:30%;background:var(--accent)');
    add('inset:0;background:repeating-linear-gradient(90deg,transparent 0 179px,var(--hairline) 179px 180px)');`,
  },
  halftone: {
    what: 'overprinted halftone discs in blue and pink',
    js: `add('right:-140px;top:-80px;width:620px;height:620px;border-radius:50%;background:radial-gradient(var(--accent) 4px,transparent 4.5px) 0 0/14px 14px;opacity:.8;mix-blend-mode:multiply');
    add('right:40px;top:120px;width:520px;height:520px;border-radius:50%;background:radial-gradient(var(--accent2) 4px,transparent 4.5px) 7px 7px/14px 14px;opacity:.8;mix-blend-mode:multiply');`,
  },
  vapor: {
    what: 'a striped retro sun over a neon perspective grid',
    js: `add('left:50%;top:34%;width:560px;height:560px;margin-left:-280px;border-radius:50%;background:linear-gradient(180deg,var(--accent3),var(--accent) 70%);-webkit-mask:repeating-linear-gradient(180deg,#000 0 34px,transparent 34px 44px);mask:repeating-linear-gradient(180deg,#000 0 34px,transparent 34px 44px);opacity:.9');
    add('left:-30%;right:-30%;bottom:-4%;height:36%;background-image:linear-gradient(var(--accent2) 2px,transparent 2px),linear-gradient(90deg,var(--accent2) 2px,transparent 2px);background-size:80px 60px;transform:perspective(420px) rotateX(58deg);transform-origin:bottom;opacity:.75');`,
  },
  stamp: {
    what: 'a round ink stamp and a dashed cut line',
    js: `add('right:70px;bottom:90px;width:260px;height:260px;border-radius:50%;border:6px double var(--accent);transform:rotate(-14deg);opacity:.75');
    add('right:110px;bottom:130px;width:180px;height:180px;border-radius:50%;border:2px dashed var(--accent);transform:rotate(-14deg);opacity:.75');
    add('inset:30px;border:2px dashed var(--ink);opacity:.45');`,
  },
  memphis: {
    what: 'Memphis shapes: a blue squiggle, a yellow disc, a red triangle and confetti dots',
    js: `add('right:-70px;top:-70px;width:240px;height:240px;border-radius:50%;background:var(--accent3)');
    add('left:-50px;bottom:-40px;width:0;height:0;border-left:80px solid transparent;border-right:80px solid transparent;border-bottom:140px solid var(--accent);transform:rotate(-12deg)');
    add('right:-40px;bottom:120px;width:240px;height:60px;background:radial-gradient(circle at 30px 0,transparent 22px,var(--accent2) 23px 33px,transparent 34px) 0 30px/60px 60px repeat-x;transform:rotate(-80deg)');
    add('left:16px;top:16px;width:56px;height:200px;background:radial-gradient(var(--ink) 4px,transparent 4.5px) 0 0/26px 26px;opacity:.6');`,
  },
  arches: {
    what: 'two terracotta arches, one filled and one drawn',
    js: `add('right:80px;top:100px;width:360px;height:520px;border-radius:180px 180px 0 0;background:var(--accent2);opacity:.75');
    add('right:40px;top:60px;width:360px;height:520px;border-radius:180px 180px 0 0;border:3px solid var(--accent)');`,
  },
  blueprint: {
    what: 'blueprint grid, a title block and dimension lines',
    js: `add('inset:0;background-image:linear-gradient(rgba(232,241,251,.12) 1px,transparent 1px),linear-gradient(90deg,rgba(232,241,251,.12) 1px,transparent 1px);background-size:40px 40px');
    add('inset:36px;border:2px solid rgba(232,241,251,.6)');
    add('right:36px;bottom:36px;width:300px;height:110px;border-left:2px solid rgba(232,241,251,.6);border-top:2px solid rgba(232,241,251,.6)');
    add('left:80px;right:80px;top:80px;height:0;border-top:1px dashed var(--accent)');`,
  },
  terminal: {
    what: 'a terminal window bar with its three lights and a blinking cursor',
    js: `add('left:0;right:0;top:0;height:56px;background:var(--bg-soft);border-bottom:1px solid var(--hairline)');
    var lights = ['#ff5f56', '#ffbd2e', '#27c93f'];
    for (var k = 0; k < 3; k++) add('left:' + (28 + k * 28) + 'px;top:20px;width:16px;height:16px;border-radius:50%;background:' + lights[k]);
    var cur = add('left:var(--pad-x);bottom:70px;width:28px;height:52px;background:var(--accent)');
    if (cur.animate && !(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches)) cur.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 1000, iterations: Infinity, easing: 'steps(2, jump-none)' });`,
  },
  waves: {
    what: 'coral and teal waves rolling across the foot of the page',
    js: `add('left:-10%;right:-10%;bottom:-120px;height:320px;border-radius:50% 50% 0 0;background:var(--accent);opacity:.9');
    add('left:-20%;right:20%;bottom:-160px;height:300px;border-radius:50% 50% 0 0;background:var(--accent2);opacity:.85');`,
  },
  inkwash: {
    what: 'a sumi ink wash and a red seal',
    js: `add('left:-10%;bottom:8%;width:80%;height:200px;border-radius:50%;background:radial-gradient(ellipse,rgba(27,27,27,.22),transparent 70%);transform:rotate(-6deg)');
    add('right:90px;bottom:110px;width:110px;height:110px;background:var(--accent);border-radius:6px;box-shadow:inset 0 0 0 8px var(--accent),inset 0 0 0 11px rgba(245,242,234,.7)');`,
  },
  lime: {
    what: 'electric-lime slashes cutting across a dark floor',
    js: `add('left:-10%;right:-10%;bottom:-40px;height:60px;background:var(--accent);transform:rotate(-6deg)');
    add('left:-10%;right:-10%;bottom:50px;height:14px;background:var(--accent);transform:rotate(-6deg);opacity:.5');
    add('left:-10%;right:-10%;top:-30px;height:40px;background:var(--accent);transform:rotate(-6deg);opacity:.8');`,
  },
  clouds: {
    what: 'soft lavender and mint clouds drifting in the corners',
    js: `add('left:-120px;top:-80px;width:480px;height:300px;border-radius:50%;background:var(--accent3);opacity:.9;filter:blur(6px)');
    add('right:-140px;top:280px;width:420px;height:260px;border-radius:50%;background:var(--accent2);opacity:.6;filter:blur(8px)');
    add('left:20%;bottom:-120px;width:600px;height:300px;border-radius:50%;background:var(--accent);opacity:.3;filter:blur(10px)');`,
  },
  aurora: {
    what: 'violet-green aurora ribbons and a scatter of stars',
    js: `add('left:-20%;right:-20%;top:6%;height:420px;background:linear-gradient(100deg,transparent 10%,var(--accent2) 40%,var(--accent) 70%,transparent 90%);filter:blur(50px);opacity:.55;transform:rotate(-10deg)');
    var stars = [[12, 8], [30, 20], [78, 12], [88, 34], [64, 28], [8, 40], [46, 6], [92, 70]];
    for (var k = 0; k < stars.length; k++) add('left:' + stars[k][0] + '%;top:' + stars[k][1] + '%;width:' + (k % 3 + 2) + 'px;height:' + (k % 3 + 2) + 'px;border-radius:50%;background:#fff;opacity:.8');`,
  },
};
