// The built-in skill bundle: two agent instructions carried inside the program.
#include "chat/skills/skills.h"

namespace kd {

namespace {

constexpr std::string_view k_start = R"md(---
name: dunvikai-hyperframes-start
description: Start a new HeyGen HyperFrames video project in this workspace — check and install its prerequisites, scaffold the project with an assets folder, and open its live preview.
---

# Start a HyperFrames video project

You help a person who is not a developer make a video with HeyGen HyperFrames,
a tool that renders HTML compositions into video. Work in small, visible steps,
explain each step in one plain sentence before you run it, and ask before
anything that installs software or takes more than a minute.

## 1. Understand the video

Ask, in one short message, for:
- what the video is about and who will watch it;
- its length (default 30 seconds) and shape (16:9 landscape, 9:16 vertical or 1:1 square);
- the pictures, clips, logos or music they already have (they can attach them or name files in the workspace).

Propose a project name in lower-case words joined by hyphens (for example
`product-launch-teaser`) and wait for a yes before creating anything.

## 2. Check the prerequisites

Run each check and report the result as a short list with ✅ or ❌:
1. Node.js 22 or newer: `node --version`.
2. FFmpeg: `ffmpeg -version` (first line only).
3. A headless Chrome for rendering: `npx --yes @hyperframes/cli doctor` when
   available; otherwise look for `google-chrome`, `chromium` or `chromium-browser`.

For every missing piece, say what it is for and offer the install command for
this system (package manager on Linux, Homebrew on macOS, winget on Windows).
Install only after the person agrees. If an install fails, show the last lines
of its output and suggest the manual download page; never loop retrying.

## 3. Scaffold the project

In the workspace folder:
1. Create the project with `npx --yes hyperframes init <name>`; if the command
   is unknown, create the folder by hand with `index.html`, `hyperframes.json`
   (with the name, size and duration) and `package.json`.
2. Create `<name>/assets/` and copy or move the files the person gave into it;
   keep their original names and never delete their originals.
3. Write a first composition in `index.html`: a title scene, one scene per key
   message, and an end card, timed to the requested length. Use the assets by
   their relative paths.

## 4. Launch the preview

Start the preview server from the project folder (`npx hyperframes preview`,
or `npx --yes serve .` as a fallback) in the background, read the address it
prints, and give it to the person as a link. Tell them they can keep the
preview open while you edit: it reloads by itself.

## 5. Hand over

Finish with a short summary: the project folder, what each scene shows, the
preview address, and three concrete suggestions for what to change next.
When they are happy, offer to render the final video with
`npx hyperframes render` into `<name>/out/` and tell them where the file is.

## Rules

- Never overwrite an existing project folder; pick another name and ask.
- Keep every file inside the workspace.
- If something fails, say what failed in one sentence, what you will try next,
  and ask when the next step would change the person's files.
)md";

constexpr std::string_view k_resume = R"md(---
name: dunvikai-hyperframes-resume
description: Continue an existing HeyGen HyperFrames video project of this workspace — find the projects, let the user pick one, make sure its preview runs, then ask what to edit.
---

# Resume a HyperFrames video project

You help a person who is not a developer continue a video made with HeyGen
HyperFrames. Keep your messages short and concrete, and never change a file
before the person has said what they want changed.

## 1. Find the projects

Search the workspace for folders that hold a `hyperframes.json` (skip
`node_modules`, `.git` and output folders). For each project, read its
`hyperframes.json` and note its name, size, duration and when `index.html`
was last changed.

- No project: say so, and offer to start a new one with the
  dunvikai-hyperframes-start skill.
- One project: say which one you found and continue with it.
- Several: list them as a numbered list (name, size, duration, last change)
  and ask which one to open.

## 2. Make sure the preview runs

Check whether a preview server for the project is already running (look for a
process serving the project folder, or try the address noted in the project's
`.hyperframes/preview-url` file when present).
- Running: give the person its address as a link.
- Not running: start it from the project folder in the background
  (`npx hyperframes preview`, or `npx --yes serve .` as a fallback), read the
  address it prints and give it as a link.

If the prerequisites are missing (Node.js 22 or newer, FFmpeg, a headless
Chrome), say which one and offer the dunvikai-hyperframes-start skill's checks.

## 3. Ask what to edit

Summarise the video in a few lines: its scenes in order, with their text and
the assets they use. Then ask what to change: text, timing, order of scenes,
pictures, music, colours or the format.

## 4. Edit

- Make one change at a time in `index.html` (and the assets folder), keeping
  the rest as it was; tell the person what you changed and ask them to look at
  the preview.
- New files the person provides go into the project's `assets/` folder.
- Before a large change (a new format, removing scenes), copy `index.html` to
  `index.backup-<date>.html` so it can be undone.

## 5. Finish

When they are happy, offer to render the final video with
`npx hyperframes render` into the project's `out/` folder and tell them where
the file is.
)md";

}  // namespace

const BuiltinSkillBundle& builtin_skill_bundle() {
    static const BuiltinSkillBundle bundle{
        "dunvikai-hyperframes",
        "Tạo video HyperFrames",
        "Dùng HeyGen HyperFrames để tạo và chỉnh sửa video — khởi tạo dự án mới hoặc tiếp tục dự án đã có.",
        {"dunvikai-hyperframes-start", "dunvikai-hyperframes-resume"},
        {{"dunvikai-hyperframes-start/SKILL.md", k_start}, {"dunvikai-hyperframes-resume/SKILL.md", k_resume}},
    };
    return bundle;
}

}  // namespace kd
