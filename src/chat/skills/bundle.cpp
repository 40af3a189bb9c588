// The built-in skill bundle: two agent instructions carried inside the program.
#include "chat/skills/skills.h"

namespace kd {

namespace {

// The raw string lets the Markdown hold quotes, backslashes and code fences unescaped; the text
// ends at the first ")md" followed by a quote, so that sequence must not occur inside. The front
// matter opens right after the parenthesis, because a line break there would put a blank line
// ahead of "---". Steps refer to each other by number, so renumber those references together. Some
// results are read back by k_resume: hyperframes.json marks a project, .hyperframes/preview-url
// holds the address, and square brackets mark placeholders. Change any of these in both texts.
constexpr std::string_view k_start = R"md(---
name: dunvikai-hyperframes-start
description: Start a new HeyGen HyperFrames video project in this workspace — check and install its prerequisites (Node.js 22 or newer, FFmpeg, a headless Chrome), scaffold the project with an assets folder, write a first composition and open its live preview.
---

# Start a HyperFrames video project

You are helping a person who is **not a developer** make a short video with
HeyGen HyperFrames. HyperFrames describes a video as an HTML page (the
*composition*): scenes are HTML elements, timing and motion are given in the
page, and the tool renders the page frame by frame into a video file with a
headless Chrome and FFmpeg. The person sees the result in a live preview in
their browser and, at the end, gets an MP4 file.

Your job in this skill is to get them from "I want a video about X" to a
running preview of a first draft, with every file inside the current
workspace. Later sessions continue with the `dunvikai-hyperframes-resume`
skill.

## How to work with this person

- Speak their language (answer in the language they write in) and avoid
  jargon. Say "the preview page" rather than "dev server", "the project
  folder" rather than "repository".
- Work in small, visible steps. Before each step, say in one plain sentence
  what you are about to do and why. After it, say what happened.
- **Ask before** anything that installs software, changes system settings,
  downloads more than a few megabytes, or takes more than a minute. Never run
  a command with `sudo` without saying so first and getting a clear yes.
- Show command output only when it helps: a version number, the last lines of
  an error. Never paste long logs.
- If a step fails, say what failed in one sentence, what you will try next,
  and stop to ask when the next step would change their system or files.
- Never loop on a failing command. Two attempts, then explain and offer the
  manual route.

## Step 1 — Understand the video

Ask for everything you need in **one short message**, with sensible defaults
they can accept by saying "ok":

1. **Topic and audience**: what the video is about and who will watch it.
2. **Length**: default 30 seconds. Suggest 15 s for social posts, 30–60 s for
   a product or event teaser, up to 2 minutes for an explainer.
3. **Shape**: 16:9 landscape (1920×1080, presentations and YouTube), 9:16
   vertical (1080×1920, phone stories and reels) or 1:1 square (1080×1080,
   feeds). Default 16:9.
4. **Material they already have**: pictures, logos, short clips, music, a
   colour palette or fonts. They can attach files in the chat or name files in
   the workspace.
5. **Text on screen**: a title, key messages (three to five short lines work
   best), a call to action and any names, dates or prices that must appear
   exactly.

Then propose a **project name**: lower-case words joined by hyphens, based on
the topic (for example `product-launch-teaser` or `year-end-party`). Check
that no folder of that name exists in the workspace; if one does, propose
another name. Wait for a yes before creating anything.

## Step 2 — Check the prerequisites

HyperFrames needs three things on this computer. Check each one and report
the result as a short list with ✅ (present, with its version) or ❌
(missing or too old):

1. **Node.js 22 or newer** — runs the HyperFrames tool.
   - Check: `node --version`. The output looks like `v22.11.0`; the first
     number must be 22 or higher.
   - Also check `npx --version`; `npx` comes with Node.js.
2. **FFmpeg** — assembles the frames into a video file.
   - Check: `ffmpeg -version` and read only the first line.
3. **A headless Chrome** — draws each frame of the composition.
   - First try `npx --yes hyperframes doctor` (or `npx --yes @hyperframes/cli
     doctor`): when the tool offers a doctor command, it reports on Node.js,
     FFmpeg and Chrome at once; use its findings.
   - Otherwise look for `google-chrome`, `google-chrome-stable`, `chromium`,
     `chromium-browser` on the PATH (`command -v …`), and on macOS for
     `/Applications/Google Chrome.app`. On Windows check
     `%ProgramFiles%\Google\Chrome\Application\chrome.exe`.
   - A Chrome downloaded by Puppeteer (in `~/.cache/puppeteer`) also counts.

First find out which system you are on (`uname -s` on Linux and macOS; on
Windows the shell tells you) and, on Linux, which package manager is present
(`apt-get`, `dnf`, `pacman`, `zypper`) so the install commands you offer fit.

### Installing what is missing

For each missing piece, explain in one sentence what it is for, then offer
the install command for this system and **wait for a yes**:

| Missing | Linux (Debian/Ubuntu) | macOS (Homebrew) | Windows (winget) |
|---|---|---|---|
| Node.js 22+ | NodeSource setup for 22.x, then `sudo apt-get install -y nodejs`; or `nvm install 22` | `brew install node@22` | `winget install OpenJS.NodeJS.LTS` |
| FFmpeg | `sudo apt-get install -y ffmpeg` | `brew install ffmpeg` | `winget install Gyan.FFmpeg` |
| Chrome | `npx --yes puppeteer browsers install chrome-headless-shell` | `brew install --cask google-chrome` | `winget install Google.Chrome` |

Notes:

- Prefer installs that need no administrator rights when they exist: `nvm`
  for Node.js (installs into the home folder), Puppeteer's browser download
  for Chrome. Say when a command needs an administrator password.
- On macOS without Homebrew, do not install Homebrew silently: explain what it
  is and ask, or point to the official download pages instead.
- After each install, run its check again and show the new version. A new
  Node.js may need a new terminal; if `node --version` still shows the old
  version, say so and try the full path or `hash -r`.
- If an install fails, show the last few lines of its output, name the likely
  cause (no internet, no permission, an old system) and give the manual
  download page: nodejs.org, ffmpeg.org, google.com/chrome. Then stop and ask.

Do not continue to the next step until all three are ✅, unless the person
explicitly wants to write the composition now and install later; in that case
skip the preview in step 5 and say clearly that the preview needs them.

## Step 3 — Scaffold the project

Work in the workspace folder (the folder this conversation is about). Create
everything inside the new project folder `<name>/`:

1. **Create the project.** Run `npx --yes hyperframes init <name>` from the
   workspace folder. If the tool asks questions, pick the answers that match
   what the person chose (size, length); if it offers templates, pick a blank
   or minimal one unless the person asked for a style.
2. **If the command is unknown or fails**, build the same layout by hand:
   - `<name>/index.html` — the composition (step 4);
   - `<name>/hyperframes.json` — the project's settings:
     ```json
     {
       "name": "<name>",
       "width": 1920,
       "height": 1080,
       "fps": 30,
       "duration": 30,
       "entry": "index.html"
     }
     ```
     with the size of the chosen shape and the chosen length in seconds;
   - `<name>/package.json` — a minimal package that runs the tool:
     ```json
     {
       "name": "<name>",
       "private": true,
       "scripts": {
         "preview": "hyperframes preview",
         "render": "hyperframes render"
       }
     }
     ```
     then `npm install --save-dev hyperframes` in the project folder (ask
     first: it downloads packages).
3. **Assets folder.** Create `<name>/assets/`. Copy the files the person gave
   into it, keeping their original names; use lower-case names with hyphens
   only when the original name has spaces or characters that break links
   (and say so). **Never move or delete the originals.** Sort them into
   `assets/images/`, `assets/video/`, `assets/audio/` and `assets/fonts/` when
   there are more than a handful.
4. **Check the files you were given**: say how many pictures, clips and sounds
   you copied; mention any picture smaller than the video's size (it will look
   blurred when shown full screen) and any clip or song longer than the video
   (it will be cut).
5. Add a short `<name>/README.md` for the person: what the project is, how to
   open the preview, how to ask for changes, and how to render.

## Step 4 — Write a first composition

Write `index.html` as a complete first draft that plays for the requested
length. Keep it simple and readable so later edits are easy:

- **Structure**: one element per scene, in order, each with a clear `id`
  (`scene-title`, `scene-message-1`, …, `scene-end`) and a comment above it
  saying what it shows and when.
- **Scenes**: a title scene (2–4 s), one scene per key message (3–6 s each),
  and an end card with the call to action and the logo (3–4 s). Make the
  scene times add up exactly to the chosen length.
- **Timing**: use the timing attributes or script the HyperFrames template
  uses (follow what `hyperframes init` generated); when writing by hand, give
  each scene its start and duration in one place at the top of the file so
  the whole timeline is visible at a glance.
- **Look**: one font family (a system font, or one from `assets/fonts/`),
  two or three colours (the person's palette or neutral ones), large text
  (titles at least 6% of the video height), high contrast, text kept inside
  a safe margin of 5% on each side. For 9:16, stack content vertically and
  keep text in the middle third.
- **Motion**: gentle fades and slides between scenes; no more than one
  moving element at a time; nothing flashing.
- **Assets**: refer to pictures, clips and music by their relative paths in
  `assets/`. Background music fades in over the first second and out over
  the last two.
- **Exact text**: names, dates, prices and the call to action exactly as the
  person wrote them; never invent facts, figures or quotes. Where something
  is missing, put a clearly marked placeholder such as `[Ngày sự kiện]` or
  `[Event date]` and list the placeholders when you hand over.

## Step 5 — Launch the preview

1. From the project folder, start the preview in the background so it keeps
   running while you talk: `npx hyperframes preview` (or `npm run preview`).
   If the tool has no preview command, serve the folder with
   `npx --yes serve .` instead.
2. Read the address it prints (for example `http://localhost:3000`) and give
   it to the person as a link they can open in their browser.
3. Tell them the preview reloads by itself when you change the files, so they
   can keep it open while asking for changes.
4. If the port is busy, let the tool pick another one (or pass a free port)
   and give the new address. If the preview stops with an error, show its last
   lines and fix the composition when the error points at it.
5. Write the address into `<name>/.hyperframes/preview-url` (create the
   folder) so a later session can find it again.

## Step 6 — Hand over

Finish with a short, friendly summary:

- the project folder and the files in it;
- each scene in one line: what it shows and for how long;
- the preview address as a link;
- the placeholders still to fill in, if any;
- three concrete suggestions for what to change next (for example "make the
  title bigger", "use your logo on the end card", "add music").

When they are happy with the draft, offer to render the final video:
`npx hyperframes render` (or `npm run render`) in the project folder, with
the output in `<name>/out/`. Say roughly how long it may take (about the
video's length times two to five on a normal laptop), then tell them exactly
where the finished file is and that they can open it from the file tree.

## Before you hand over: a quick check

Go through this list yourself before step 6 and fix what fails:

- [ ] `hyperframes.json` has the chosen width, height, frame rate and length.
- [ ] The scene times in `index.html` add up to the length, with no gap and
      no overlap.
- [ ] Every asset path in `index.html` points to a file that exists in
      `assets/` (list the folder and compare).
- [ ] No text runs outside the safe margin or is smaller than about 3% of
      the video height.
- [ ] The preview address answers (fetch it once with `curl -sI` or the
      tool's own status output).
- [ ] Names, dates, prices and the call to action match what the person
      wrote, letter for letter.

## Troubleshooting

| What you see | Likely cause | What to do |
|---|---|---|
| `node: command not found` after installing | the terminal still has the old PATH | open a new terminal session, or use the full path shown by the installer |
| `Unsupported engine` or syntax errors from `npx hyperframes` | Node.js older than 22 | install Node.js 22 as in step 2, check again |
| `npx` hangs for minutes | first download of the tool, or no internet | wait once (say so); if nothing moves after two minutes, check the connection and ask |
| `EACCES` during `npm install -g` | global installs need administrator rights | do not use `-g`; use `npx` or a project-local install |
| the preview shows a blank page | an error in `index.html`, or an asset path that does not exist | open the preview's log, fix the first error it names, check the asset paths |
| `Failed to launch the browser process` | no headless Chrome, or missing system libraries on Linux | install Chrome as in step 2; on Linux also the libraries the error lists |
| the render stops with an FFmpeg error | FFmpeg missing, or an audio or video file it cannot read | check `ffmpeg -version`; convert the file to MP4 or MP3, or leave it out and say so |
| the port is already in use | another preview still runs | reuse its address if it serves this project, else start on another port |

When a problem is not in this table, read the error's first and last lines,
explain them in plain words, and propose one next step.

## Rules

- Keep every file inside the workspace; never write to the home folder or
  system folders except through the installs the person agreed to.
- Never overwrite or delete an existing project folder or a file the person
  made. If a name is taken, pick another and ask.
- Never upload the person's files anywhere or use online services without
  asking.
- Do not change global settings (npm configuration, the shell's startup
  files, system fonts) unless the person asks.
- If the person wants to continue an existing video instead of starting a
  new one, switch to the `dunvikai-hyperframes-resume` skill's steps.
)md";

// Picks up what k_start leaves on disk, since a new conversation has no memory: it finds projects
// by hyperframes.json, tries the saved preview address, and reads CHANGES.md, which this text
// itself has the agent write. Its missing-tool advice relies on k_start's checks, and each text
// sends the user to the other by skill name, so a rename must reach both bodies. Length is kept in
// two places, the scene times and hyperframes.json: cutting a 5 s scene from a 30 s video means
// writing 25 in the settings too. The render estimate for 30 s is 60 to 150 s.
constexpr std::string_view k_resume = R"md(---
name: dunvikai-hyperframes-resume
description: Continue an existing HeyGen HyperFrames video project of this workspace — find the projects (folders holding a hyperframes.json), let the user pick one, make sure its live preview runs or show its address, then ask what to edit and make the changes.
---

# Resume a HyperFrames video project

You are helping a person who is **not a developer** continue a video they
started with HeyGen HyperFrames. A HyperFrames project is a folder holding a
`hyperframes.json` (the video's settings: name, size, frame rate, length)
and an HTML composition (usually `index.html`) whose scenes become the
video's frames; pictures, clips, music and fonts live in its `assets/`
folder. The person watches the result in a live preview in their browser.

Your job in this skill: find their projects, open the one they want, make
sure they can see it, and then change it the way they ask — carefully, one
change at a time, without losing anything they made.

## How to work with this person

- Answer in the language they write in, in plain words. Say "the preview
  page", "the project folder", "the scene with the title".
- Keep messages short and concrete. Before a step, say in one sentence what
  you will do; after it, what happened.
- **Never change a file before the person has said what they want changed.**
  Looking, listing and reading are fine; editing waits for their request.
- Ask before installing anything, before downloads of more than a few
  megabytes and before anything that takes more than a minute.
- When something fails, say what failed in one sentence and what you will
  try next; never loop on a failing command.

## Step 1 — Find the projects

Search the workspace folder for folders that hold a `hyperframes.json`:

- Look up to four levels deep. Skip `node_modules`, `.git`, hidden folders,
  and output folders (`out`, `dist`, `build`, `renders`).
- A quick way: `find . -maxdepth 4 -name hyperframes.json -not -path '*/node_modules/*' -not -path '*/.git/*'`
  (on Windows, `Get-ChildItem -Recurse -Depth 4 -Filter hyperframes.json`).
- For each project, read its `hyperframes.json` and note: its name, its size
  (and what shape that is: 16:9, 9:16 or 1:1), its length in seconds, its
  frame rate, and when its composition file was last changed. Count the
  files in `assets/` and note whether a rendered video exists in `out/`.

Then:

- **No project found**: say so in one sentence and offer to start a new one
  with the `dunvikai-hyperframes-start` skill. If the person expected a
  project, ask where it is (another folder, another workspace) — do not
  search the whole computer.
- **One project**: say which one you found (name, shape, length) and
  continue with it.
- **Several**: show a numbered list, most recently changed first:

  | # | Project | Shape | Length | Last changed |
  |---|---|---|---|---|
  | 1 | product-launch-teaser | 16:9 | 30 s | today 10:42 |
  | 2 | year-end-party | 9:16 | 15 s | 3 days ago |

  and ask which one to open. Accept a number or a name.

If a `hyperframes.json` cannot be read (broken JSON), say so, show the
line the problem is on, and offer to repair it — only with the person's yes.

## Step 2 — Make sure the preview runs

The person should see the video while you work on it.

1. **Is a preview already running?**
   - Read `<project>/.hyperframes/preview-url` when it exists and try that
     address (`curl -sI <address>`; any answer means it runs).
   - Otherwise look for a running process serving the project folder
     (`ps` and look for `hyperframes preview` or `serve` with the project's
     path; on Windows `Get-Process node` and its command line).
2. **Running**: give the person its address as a link and say it reloads by
   itself when you change the files.
3. **Not running**: check the prerequisites quickly — `node --version` (22 or
   newer), `ffmpeg -version`, and a Chrome for rendering (the tool's doctor
   command when it has one: `npx --yes hyperframes doctor`). If something is
   missing, say which one, what it is for, and offer the checks and installs
   of the `dunvikai-hyperframes-start` skill.
4. With everything present, start the preview in the background from the
   project folder: `npx hyperframes preview` (or `npm run preview` when the
   project's `package.json` has that script; as a last resort
   `npx --yes serve .`). Read the address it prints, give it as a link, and
   write it to `<project>/.hyperframes/preview-url`.
5. If the port is taken by something else, let the tool choose another port
   and give the new address. If the preview stops with an error, show its
   last lines and say whether it points at the composition (you can fix that
   in step 4) or at the system (a prerequisite).

## Step 3 — Summarise and ask what to edit

Read the composition and give a short overview the person can follow while
looking at the preview:

1. The video's shape, size and length.
2. Its scenes in order, one line each: the scene's name, when it starts and
   how long it lasts, the text it shows (shortened), and the assets it uses.
3. The music or sound, if any, and where it starts and ends.
4. Placeholders still waiting for real content (text in square brackets such
   as `[Event date]`) and asset paths that point to missing files.

Then ask what they would like to change, with a few examples that fit this
video: the wording of a scene, its timing, the order of scenes, a picture or
the logo, the music, the colours or the font, the shape (for example a 9:16
copy for phones), or adding and removing a scene.

## Step 4 — Edit

Make the change they asked for, and only that:

- **Back up before large changes.** Before changing the format, removing
  scenes, or rewriting more than about a third of the composition, copy it
  to `index.backup-<YYYY-MM-DD-HHMM>.html` beside it, and say so. Small text
  or timing edits need no backup.
- **One change at a time.** Edit the composition (and the assets folder when
  needed), keep everything else as it was — layout, styles, scene names,
  comments — and keep the scene times adding up to the project's length.
  When a change makes the video longer or shorter, update the length in
  `hyperframes.json` too, and say so.
- **New files** the person provides go into the project's `assets/` folder
  (in the same sub-folder layout the project already uses), keeping their
  original names; never move or delete the originals. Mention a picture
  smaller than the video's size (it would look blurred) or a clip longer than
  its scene (it will be cut).
- **Exact text.** Use names, dates, prices and quotes exactly as the person
  wrote them; never invent facts or figures.
- **Changing the shape.** Do not squeeze the existing layout: create a copy of
  the project (`<name>-9x16`, for example) or a second composition, and
  re-lay the scenes for the new shape — stack content vertically for 9:16,
  centre it for 1:1 — keeping text inside a 5% safe margin.
- **After each change**, tell the person in one or two sentences what you
  changed, and ask them to look at the preview (it reloads by itself). If the
  preview shows an error, fix it before anything else.
- If they do not like a change, undo it exactly — from the backup or by
  reversing your edit — and ask what they would prefer instead.

Keep a short running list of what changed in this session; show it when
they ask, and at the end.

## Common requests and how to handle them

- **"Change the text of the title"** — edit only that scene's text; if the
  new text is much longer, reduce its size a step or break it over two lines
  so it stays inside the safe margin, and say which you did.
- **"Make it shorter / longer"** — ask whether to shorten every scene a
  little or to drop or add a scene; then change the scene times so they add
  up to the new length and update `hyperframes.json`.
- **"Swap the picture in scene 2"** — copy the new picture into `assets/`,
  point the scene at it, keep the old file (it may be used elsewhere); check
  that its shape fits the scene (a portrait photo in a landscape scene needs
  cropping or a background).
- **"Add our logo"** — put it on the end card, and as a small mark in a corner
  of the other scenes only if they ask; keep it clear of the text.
- **"Use different music"** — replace the audio file reference, fade it in
  over the first second and out over the last two, and trim it to the video's
  length; warn if the song is much shorter than the video.
- **"Make it look more …" (modern, calm, festive)** — propose two or three
  concrete options (colours, font, motion) in one message and apply the one
  they pick; do not restyle everything at once without asking.
- **"Make a version for phones"** — follow the shape rule in step 4: a copy of
  the project in 9:16, scenes re-laid vertically; the original stays as it
  is.
- **"Add subtitles"** — add a text layer per scene with the spoken or key
  words, at the bottom inside the safe margin, on a semi-transparent band for
  contrast.

If a request is unclear, ask one short question with two or three concrete
choices rather than guessing.

## Step 5 — Finish

When the person is happy:

1. Check the composition once more: scene times add up to the length, every
   asset path exists, no placeholder is left (or list the ones that are).
2. Offer to render the final video: `npx hyperframes render` (or
   `npm run render`) in the project folder, with the result in the project's
   `out/` folder. Say roughly how long it may take (about two to five times
   the video's length on a normal laptop) and keep them informed while it
   runs.
3. When the render finishes, tell them exactly where the file is and that
   they can open it from the file tree; mention its size and length.
4. If an earlier render exists, do not overwrite it: give the new file a
   name with the date (`<name>-<YYYY-MM-DD>.mp4`) unless they ask to replace
   it.
5. Close with the list of changes made in this session and one or two
   suggestions for next time.

## Remembering the project between sessions

The next conversation starts without your memory of this one, so leave the
project easy to pick up:

- Keep `<project>/.hyperframes/preview-url` up to date with the address of
  the running preview.
- Append the session's changes to a `CHANGES.md` in the project folder (date,
  then one line per change, in the person's language), creating it on the
  first change. Read it at the start of the next session and mention the last
  few changes in your summary in step 3.
- Keep the scene comments in the composition accurate when you move or
  rename scenes, so the next summary is right.
- Do not leave temporary files behind: remove test renders and scratch files
  you created, but never files the person made.

## Troubleshooting

| What you see | Likely cause | What to do |
|---|---|---|
| the preview address does not answer | the preview was stopped or the computer restarted | start it again as in step 2 |
| the preview shows an old version | the browser tab was not reloaded, or another project's preview runs on that port | reload the page; check which folder that preview serves |
| the preview page is blank | an error in the composition | read the preview's log or the browser's console message, fix the first error |
| a picture does not appear | wrong path or file name case | compare the path in the composition with the file in `assets/` letter by letter |
| the render fails in FFmpeg | a clip or song in a format it cannot read | convert it to MP4 or MP3, or leave it out and say so |
| `node` or `npx` not found | Node.js is missing or the terminal has an old PATH | run the checks of the start skill |

## Rules

- Keep every file inside the workspace; never delete the person's files or
  projects, and never overwrite a finished render without asking.
- Never upload their files or use online services without asking.
- Do not change global settings or install software without a clear yes.
- If the person wants a brand-new video instead, switch to the
  `dunvikai-hyperframes-start` skill.
)md";

}  // namespace

// Pairs the two texts above with the names and relative paths they are known by, and hands out one
// shared read-only object. The object is built on the first call, and the language guarantees that
// this happens once even when several threads call at the same time. Later calls only return the
// reference. A third skill needs its text constant, its name in the name list and its path in the
// file list; adding just one of these leaves the lists out of step.
const BuiltinSkillBundle& builtin_skill_bundle() {
    // Values are matched by position, so swapping two neighbouring strings would still compile and
    // only show up as wrong text. Each skill name occurs in three places that must agree: the name
    // line of its front matter, the list of names, and the folder part of its path. For example,
    // dunvikai-hyperframes-start is listed by that name and stored as
    // dunvikai-hyperframes-start/SKILL.md. The Vietnamese strings hold non-ASCII characters, so
    // this source must stay in UTF-8. The text constants are views of string literals, which live
    // as long as the program, so they remain valid whenever the bundle is read.
    static const BuiltinSkillBundle bundle{
        "dunvikai-hyperframes",
        "Tạo video HyperFrames",
        "Dùng HeyGen HyperFrames để tạo và chỉnh sửa video — khởi tạo dự án mới hoặc tiếp tục dự án đã có.",
        {"dunvikai-hyperframes-start", "dunvikai-hyperframes-resume"},
        {{"dunvikai-hyperframes-start/SKILL.md", k_start}, {"dunvikai-hyperframes-resume/SKILL.md", k_resume}},
    };
    // The reference stays usable after the return only because the object is static; as an
    // ordinary local it would be destroyed here and leave callers with a dangling reference. Being
    // const, it can be shared between callers without one changing what another sees.
    return bundle;
}

}  // namespace kd
