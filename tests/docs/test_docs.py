"""The manual pages and the bash completion, kept in step with the programs' --help.

    test_docs.py ZELNET DEVSIM MANUALS COMPLETIONS
the two programs, the folder of the configured manual pages and that of the completion scripts.
Prints each failure and "N passed, N failed"; exit status 1 when any failed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback

ZELNET, DEVSIM, MANUALS, COMPLETIONS = [os.path.abspath(a) for a in sys.argv[1:5]]
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
COMMANDS = ["hwid", "find", "login", "read", "write", "dump", "load", "logout", "shell", "demo",
            "decode"]
PAGES = ["zelnet.1", "zelnet-devsim.1", "ZelNetClient.3"]


def run(*command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=30, **kwargs)
    assert done.returncode == 0, done.stderr
    return done.stdout


def help_options(*command):
    """The options a --help lists in its Options: section (-h and --help left out: every
    program has them)."""
    text = run(*command, "--help")
    section = text[text.index("Options:"):]
    section = section.split("\nSubcommands:")[0].split("\n\n")[0]
    found = set()
    for line in section.splitlines():
        match = re.match(r"\s+((?:-[\w-]+,)*-[\w-]+)", line)
        if match:
            found.update(match.group(1).split(","))
    return found - {"-h", "--help"}


def page(name):
    with open(os.path.join(MANUALS, name), encoding="utf-8") as source:
        return source.read()


def page_options(text):
    """Every option the page names, as troff writes them (\\-\\-name, \\-v)."""
    plain = re.sub(r"\\f[BIRP]", " ", text).replace("\\-", "-")
    return set(re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", plain))


# --- manual pages ------------------------------------------------------------------------------

def test_page_formats_without_warnings(name):
    # groff with every warning, and man's own run of it where man is installed.
    path = os.path.join(MANUALS, name)
    runs = [["groff", "-ww", "-z", "-man", path]]
    if shutil.which("man"):
        runs.append(["man", "--warnings", "-E", "UTF-8", "-l", path])
    for command in runs:
        done = subprocess.run(command, capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
        assert done.returncode == 0 and done.stderr == "", (command[0], done.stderr)
    assert re.search(r"@[A-Z_]+@", page(name)) is None, "a placeholder was left unconfigured"


def test_zelnet_page_has_every_option_and_command_of_the_help():
    text = page("zelnet.1")
    wanted = help_options(ZELNET)
    for command in COMMANDS:
        wanted |= help_options(ZELNET, command)
        assert re.search(r"^\.B(?:I)? " + command + r"\b", text, re.MULTILINE), command
    assert page_options(text) == wanted | {"-h", "--help"}


def test_zelnet_page_has_the_exit_statuses_of_the_help():
    statuses = re.findall(r"^  (\d+)  ", run(ZELNET, "--help").split("Exit status:")[1],
                          re.MULTILINE)
    section = page("zelnet.1").split(".SH EXIT STATUS")[1].split(".SH")[0]
    assert re.findall(r"^\.B (\d+)$", section, re.MULTILINE) == statuses


def test_devsim_page_has_every_option_of_the_help():
    assert page_options(page("zelnet-devsim.1")) == help_options(DEVSIM) | {"-h", "--help"}


def test_library_page_names_every_export_of_the_header():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "ZelNetClient.h")
    with open(header, encoding="utf-8") as source:
        exports = set(re.findall(r"ZELNET_CALL (ZelNet\w+)\(", source.read()))
    text = page("ZelNetClient.3")
    assert exports and {name for name in exports if name not in text} == set()
    for code in ("ZELNET_OK", "ZELNET_ERR_NO_ANSWER", "ZELNET_ERR_ARGUMENTS",
                 "ZELNET_ERR_NOT_OPEN", "ZELNET_ERR_REFUSED", "ZELNET_ERR_EXCHANGE"):
        assert code in text


# --- bash completion ---------------------------------------------------------------------------

def complete(line, cwd, environment=None):
    """What bash completion offers at the end of `line`, sorted."""
    program = line.split()[0]
    function = {"zelnet": "_zelnet", "zelnet-devsim": "_zelnet_devsim"}[program]
    script = f"""
source {BASH_COMPLETION}
source {os.path.join(COMPLETIONS, program)}
COMP_LINE=$1
COMP_POINT=${{#COMP_LINE}}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
{function} {program} "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    env = dict(os.environ, **(environment or {}))
    out = run("bash", "--norc", "-c", script, "complete", line, cwd=cwd, env=env)
    return sorted(word for word in out.splitlines() if word)


SHARED = ["--find", "--host", "--json", "--login", "--port", "--secret-env", "--timeout",
          "--trace"]


COMPLETION_CASES = [
    ("zelnet ", sorted(COMMANDS)),
    ("zelnet --port 7250 hw", ["hwid"]),
    ("zelnet --host localhost --login re", ["read"]),
    ("zelnet --tr", ["--trace"]),
    ("zelnet load ", ["firmware.bin", "mem.bin"]),
    ("zelnet --login dump --output m", ["mem.bin"]),
    ("zelnet write 0 --file f", ["firmware.bin"]),
    ("zelnet --secret-env ZELNET_TEST_SEC", ["ZELNET_TEST_SECRET"]),
    ("zelnet read 0 16 --r", ["--raw", "--repeat"]),
    ("zelnet decode --", ["--help"]),
    ("zelnet-devsim --memory-file m", ["mem.bin"]),
    ("zelnet-devsim --secret-file f", ["firmware.bin"]),
    ("zelnet-devsim --fault-on read,wr", ["read,write"]),
    ("zelnet-devsim --fault g", ["garble:"]),
    ("zelnet-devsim --max-c", ["--max-connections"]),
]


def test_completion_offers(line, expected, folder):
    offered = complete(line, folder, {"ZELNET_TEST_SECRET": "x"})
    assert offered == expected, offered


def test_completion_offers_a_commands_options_as_its_help_lists_them(command, folder):
    wanted = help_options(ZELNET, command) | set(SHARED) | {"--help", "--version"}
    offered = complete(f"zelnet {command} -", folder)
    assert offered == sorted(wanted), set(offered) ^ wanted


def test_completion_offers_the_options_of_the_help(folder):
    assert complete("zelnet -", folder) == sorted(help_options(ZELNET) | {"--help"})
    assert complete("zelnet demo -", folder) == sorted(help_options(ZELNET, "demo") | {"--help"})
    assert complete("zelnet-devsim -", folder) == sorted(help_options(DEVSIM) | {"--help"})


def main():
    cases = [(f"formats without warnings: {name}", test_page_formats_without_warnings, (name,))
             for name in PAGES]
    cases += [(f.__name__, f, ()) for f in (
        test_zelnet_page_has_every_option_and_command_of_the_help,
        test_zelnet_page_has_the_exit_statuses_of_the_help,
        test_devsim_page_has_every_option_of_the_help,
        test_library_page_names_every_export_of_the_header)]
    with tempfile.TemporaryDirectory() as work:
        for name in ("mem.bin", "firmware.bin"):
            open(os.path.join(work, name), "wb").close()
        if os.path.exists(BASH_COMPLETION):
            cases += [(f"completion of {line!r}", test_completion_offers, (line, expected, work))
                      for line, expected in COMPLETION_CASES]
            cases += [(f"completion of the options of {command}",
                       test_completion_offers_a_commands_options_as_its_help_lists_them,
                       (command, work))
                      for command in COMMANDS if command not in ("demo", "decode")]
            cases.append(("completion of the programs' options",
                          test_completion_offers_the_options_of_the_help, (work,)))
        else:
            print(f"skipped: the completion tests ({BASH_COMPLETION} is missing)")
        failed = 0
        for name, function, arguments in cases:
            try:
                function(*arguments)
            except Exception:  # an assertion, or a program that did not run
                failed += 1
                print(f"FAIL: {name}")
                traceback.print_exc()
        print(f"{len(cases) - failed} passed, {failed} failed")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
