"""The documentation held to the code: every command line of the lab shown
in the README, docs/ and the manual page takes options that exist and names
scenarios that exist, and the manual page's lists of options, settings,
scenarios, audits and unsafe kinds are the code's own, in its order."""

import re
import shlex
import unittest
from pathlib import Path
from typing import List

from fencinglab import audits, options, scenarios, unsafe
from fencinglab.limits import SETTINGS

TOP = Path(__file__).resolve().parents[2]
PAGE = TOP / "man" / "fencing-lab.8"
# What ends a command line in the text around it.
ENDS = {"#", "&&", "||", "|", ";", ">", "2>", "sudo"}


def documents() -> List[Path]:
    return [TOP / "README.md", *sorted((TOP / "docs").glob("*.md"))]


def command_lines(text: str) -> List[List[str]]:
    """The words after each `lab/fencing-lab` in `text`, up to what ends a
    command (a comment, an operator, the next command, a backtick, the
    line's end)."""
    found = []
    for line in text.splitlines():
        for piece in line.split("lab/fencing-lab")[1:]:
            piece = piece.split("`")[0]
            try:
                words = shlex.split(piece, comments=False)
            except ValueError:
                words = piece.split()
            taken = []
            for word in words:
                if word in ENDS or word.startswith("#"):
                    break
                taken.append(word)
            found.append(taken)
    return found


def problems(words: List[str]) -> List[str]:
    """What in one command line names no option or scenario of the lab's."""
    wrong, rest = [], list(words)
    while rest:
        word = rest.pop(0)
        if word.startswith("-"):
            name = word.split("=", 1)[0]
            option = options.BY_NAME.get(name)
            if option is None and name not in options.HELP:
                wrong.append(f"no option {name}")
            elif option is not None and option.value and "=" not in word:
                if not rest:
                    wrong.append(f"{name} without its value")
                else:
                    rest.pop(0)
        elif word not in scenarios.ALL and not re.fullmatch(r"\.\.\.|\[.*\]|[A-Z]+", word):
            wrong.append(f"no scenario {word}")
    return wrong


def section(name: str) -> str:
    """The text of the manual page's section `name`, up to the next."""
    page = PAGE.read_text()
    start = page.index(f".SH {name}\n") + len(name) + 5
    end = page.find("\n.SH ", start)
    return page[start:end if end != -1 else None]


def tagged(text: str) -> List[str]:
    """The words a .TP paragraph tags with .B or .BI, in order, unescaped."""
    return [re.sub(r"\\-", "-", match.group(1)) for match in
            re.finditer(r"^\.TP\n\.(?:B|BI|BR) +(\S+)", text, re.MULTILINE)]


class CommandLines(unittest.TestCase):
    def test_every_command_line_shown_is_one_the_lab_takes(self):
        shown = 0
        for document in [*documents(), PAGE]:
            for words in command_lines(document.read_text()):
                shown += 1
                with self.subTest(document=document.name, words=words):
                    self.assertEqual(problems(words), [])
        self.assertGreater(shown, 5)

    def test_the_check_finds_what_does_not_exist(self):
        self.assertEqual(problems(["--nodes", "5", "--report=r.html", "kill", "split"]), [])
        self.assertEqual(problems(["--node", "5", "kil", "--cib"]),
                         ["no option --node", "no scenario 5", "no scenario kil",
                          "--cib without its value"])
        self.assertEqual(command_lines("    sudo lab/fencing-lab --hold kill   # then look\n"
                                       "run `sudo lab/fencing-lab freeze` or sudo "
                                       "lab/fencing-lab --list"),
                         [["--hold", "kill"], ["freeze"], ["--list"]])


class ManualPage(unittest.TestCase):
    def test_every_option_in_the_table_order(self):
        listed = [word for word in tagged(section("OPTIONS")) if word.startswith("--")
                  or word in options.HELP]
        kinds = [word for word in tagged(section("OPTIONS")) if word in unsafe.KINDS]
        self.assertEqual([w for w in listed if w not in options.HELP],
                         [option.name for option in options.OPTIONS])
        self.assertIn('.BR -h ", " --help', section("OPTIONS").replace("\\-", "-"))
        self.assertEqual(kinds, list(unsafe.KINDS))
        synopsis = section("SYNOPSIS").replace("\\-", "-")
        for option in options.OPTIONS:
            with self.subTest(option.name):
                self.assertIn(option.name, synopsis)

    def test_every_scenario_in_the_codes_order(self):
        self.assertEqual(tagged(section("SCENARIOS")), list(scenarios.ALL))

    def test_every_audit_in_the_codes_order(self):
        self.assertEqual(tagged(section("AUDITS")), [audit.name for audit in audits.ALL])
        self.assertIn(f".BR {audits.UNWANTED} :", section("AUDITS"))

    def test_every_setting_with_its_bounds_and_default(self):
        text = section("ENVIRONMENT")
        self.assertEqual(tagged(text), ["BUILD", *SETTINGS])
        for name, (low, high, default, unit) in SETTINGS.items():
            with self.subTest(name):
                paragraph = text.split(f".B {name}\n", 1)[1].split(".TP", 1)[0]
                self.assertIn(f"{low} to {high}", paragraph.replace("\n", " "))
                self.assertIn(f"(default {default})", paragraph)


class Documents(unittest.TestCase):
    def test_the_audits_listed_in_the_codes_order(self):
        text = (TOP / "docs" / "audits.md").read_text()
        listed = re.findall(r"^- `([a-z]+)`:", text, re.MULTILINE)
        self.assertEqual(listed, [audit.name for audit in audits.ALL])
        self.assertIn(f"`{audits.UNWANTED}`", text)

    def test_every_scenario_is_described(self):
        text = (TOP / "docs" / "scenarios.md").read_text()
        for name in scenarios.ALL:
            with self.subTest(name):
                self.assertIn(f"`{name}`", text)

    def test_every_link_leads_to_a_file_of_the_project(self):
        for document in documents():
            for target in re.findall(r"\]\(([^)#]+)\)", document.read_text()):
                if "://" in target:
                    continue
                with self.subTest(document=document.name, target=target):
                    self.assertTrue((document.parent / target).exists())

    def test_every_document_is_linked_from_the_readme(self):
        readme = (TOP / "README.md").read_text()
        for document in sorted((TOP / "docs").glob("*.md")):
            with self.subTest(document.name):
                self.assertIn(f"(docs/{document.name})", readme)


if __name__ == "__main__":
    unittest.main()
