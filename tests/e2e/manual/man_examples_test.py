#!/usr/bin/env python3
"""Every example of a manual page, run as the page prints it.

The page is built with scdoc and rendered with man, as a reader sees it; each block that its
source marks "; example: NAME" is taken from the rendered text (so an escape that the renderer
eats, such as a "\\n" that becomes "n", breaks the example here) and run:

  transcript   "$ command" lines, each followed by the output it must print
  *.sh         run by bash, which must end with status 0
  *.py, *.c    run as the page says, with the output the page implies

Blocks marked "; figure:" are shown, not run; a block with neither mark fails the test, so no
example escapes it. Capture examples run on a private sound server (scripts/sound-server).

Usage: man_examples_test.py PAGE.scd BIN_DIR...
"""
import os
import re
import subprocess
import sys
import tempfile
import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def source_blocks(path):
    """(mark, name, lines) of every ``` block of the page's source."""
    blocks, mark, inside, lines = [], None, False, []
    for number, line in enumerate(open(path, encoding="utf-8").read().splitlines(), 1):
        if inside:
            if line == "```":
                blocks.append((mark[0], mark[1], lines))
                inside, mark, lines = False, None, []
            else:
                lines.append(line)
            continue
        m = re.match(r"^; (example|figure): (.*)$", line)
        if m:
            mark = (m.group(1), m.group(2))
        elif line == "```":
            if mark is None:
                sys.exit(f"{path}:{number}: a block that is neither an example nor a figure")
            inside = True
        elif line.strip():
            mark = None
    return blocks


def rendered(path, work):
    roff = os.path.join(work, "page.1")
    with open(path, "rb") as src, open(roff, "wb") as out:
        subprocess.run(["scdoc"], stdin=src, stdout=out, check=True)
    env = dict(os.environ, MANWIDTH="200", LANG="C.UTF-8", MAN_KEEP_FORMATTING="")
    text = subprocess.run(["man", "-l", roff], env=env, capture_output=True, text=True,
                          check=True).stdout
    return text.splitlines()


def printed(block, page_lines, start):
    """The block as the rendered page shows it, found from line `start` on by its first and
    last lines (the renderer may squeeze blank lines in between)."""
    texts = [line.strip() for line in block if line.strip()]
    first, tail = texts[0], texts[-2:]  # the last two lines: a lone "}" is not enough
    for at in range(start, len(page_lines)):
        if page_lines[at].strip() != first:
            continue
        source_first = next(line for line in block if line.strip())
        indent = len(page_lines[at]) - len(page_lines[at].lstrip()) - (
            len(source_first) - len(source_first.lstrip()))
        shown = [(e, page_lines[e].strip()) for e in range(at, len(page_lines))
                 if page_lines[e].strip()]
        end = next((shown[k + len(tail) - 1][0] for k in range(len(shown) - len(tail) + 1)
                    if [t for _, t in shown[k:k + len(tail)]] == tail), None)
        if end is None:
            break
        return [line[indent:] for line in page_lines[at:end + 1]], end + 1
    sys.exit(f"the block beginning {first!r} is not on the rendered page")


class SoundServer:
    def __enter__(self):
        out = subprocess.run([os.path.join(ROOT, "scripts/sound-server"), "start"],
                             capture_output=True, text=True, check=True).stdout
        self.env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return self.env

    def __exit__(self, *exc):
        subprocess.run([os.path.join(ROOT, "scripts/sound-server"), "stop",
                        self.env["CV_SOUND_SERVER_DIR"]], check=False)


def run(command, env, cwd, stdin=None):
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", command], env=env, cwd=cwd,
                       capture_output=True, text=True, stdin=stdin, timeout=120)
    return r


def expect(condition, what, r=None):
    if not condition:
        detail = f"\n--- out:\n{r.stdout}\n--- err:\n{r.stderr}" if r is not None else ""
        sys.exit(f"FAIL: {what}{detail}")
    print(f"ok: {what}")


def home_with_meeting(home):
    """An empty home with one meeting an hour from now in a vdir calendar."""
    start = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
    start += datetime.timedelta(hours=1)
    end = start + datetime.timedelta(hours=1)
    folder = os.path.join(home, ".local/share/calendars/default")
    os.makedirs(folder)
    with open(os.path.join(folder, "weekly.ics"), "w") as f:
        f.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:weekly\r\n"
                "SUMMARY:Viikkopalaveri\r\n"
                f"DTSTART:{start:%Y%m%dT%H%M%SZ}\r\nDTEND:{end:%Y%m%dT%H%M%SZ}\r\n"
                "LOCATION:https://zoom.us/j/123\r\n"
                "ATTENDEE;CN=Anna Virtanen:mailto:anna@example.com\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n")


def main():
    page, bins = sys.argv[1], sys.argv[2:]
    name = os.path.basename(page).split(".")[0]
    with tempfile.TemporaryDirectory(prefix="man-examples.") as work:
        page_lines = rendered(page, work)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {"PATH": os.pathsep.join(bins + ["/usr/bin", "/bin"]), "HOME": home,
               "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}
        files, at = {}, 0
        for mark, example, block in source_blocks(page):
            text, at = printed(block, page_lines, at)
            if mark == "example":
                files[example] = "\n".join(text) + "\n"
                with open(os.path.join(work, example), "w") as f:
                    f.write(files[example])
        expect(files, f"{name}(1) has examples")
        for example, text in files.items():
            if example == "transcript":
                parts = re.split(r"^\$ (.*)$", text, flags=re.M)
                for i in range(1, len(parts), 2):
                    command, output = parts[i], parts[i + 1].lstrip("\n")
                    r = run(command, env, home)
                    # A last line feed the program does not print (cvcal's JSON) is the
                    # prompt's line on a terminal.
                    expect(r.returncode == 0 and r.stdout.rstrip("\n") == output.rstrip("\n"),
                           f"{name}(1): $ {command} prints what the page shows", r)
            elif example.endswith(".sh"):
                cwd = os.path.join(work, example + ".run")
                os.makedirs(cwd)
                with SoundServer() as sound:
                    r = run(text, dict(env, **sound), cwd, stdin=subprocess.DEVNULL)
                expect(r.returncode == 0, f"{name}(1): {example} runs with status 0", r)
            elif example == "read_frames.py":
                r = run(f"cvaudio --koe 0.5 | python3 {work}/read_frames.py", env, work)
                expect(r.stdout == "S: 8000 samples, peak 0.100\nM: 8000 samples, peak 0.100\n",
                       f"{name}(1): {example} reads the tone", r)
            elif example == "read_frames.c":
                r = run(f"cc -Wall -Wextra -Werror -o read_frames read_frames.c && "
                        f"cvaudio --koe 0.5 | ./read_frames", env, work)
                expect(r.stdout == "S: 8000 samples, peak 0.100\nM: 8000 samples, peak 0.100\n",
                       f"{name}(1): {example} compiles and reads the tone", r)
            elif example == "capture.py":
                # It uses frames() "as above": the reading example and this one in one file.
                with open(os.path.join(work, "capture_run.py"), "w") as f:
                    f.write(files["read_frames.py"].split("\nfor kind, samples in")[0] + "\n" + text)
                with SoundServer() as sound:
                    r = run("python3 capture_run.py", dict(env, **sound), work,
                            stdin=subprocess.DEVNULL)
                expect(r.returncode == 0 and r.stdout.rstrip().endswith("status 0"),
                       f"{name}(1): {example} ends capture with status 0", r)
            elif example == "meetings.py":
                meeting_home = os.path.join(work, "meeting-home")
                home_with_meeting(meeting_home)
                r = run(f"python3 {work}/meetings.py", dict(env, HOME=meeting_home), work)
                expect(r.returncode == 0 and "Viikkopalaveri online anna@example.com" in r.stdout,
                       f"{name}(1): {example} lists the meeting", r)
            else:
                sys.exit(f"FAIL: {name}(1): no way to run the example {example}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
