"""cmake/settings_table.cmake against the table of settings a packager
reads in docs/packaging.md: the same settings, the switches with the same
defaults, and the defaults the table sets written in the docs' too."""

import re
import shutil
import subprocess
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs" / "packaging.md"


def table_settings():
    """name: (type, default) of every row of the settings table."""
    r = subprocess.run([shutil.which("cmake") or "cmake", "-P", ROOT / "cmake" / "print_settings.cmake"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True)
    rows = {}
    for line in r.stdout.splitlines():
        name, type_, default, _check = line.split("|")
        rows[name] = (type_, default)
    return rows


def documented_settings(text):
    """name: default cell of every row of the docs' table of settings."""
    return {m[1]: m[2].strip() for m in re.finditer(r"^\| `(LAUNCHER_[A-Z0-9_]+)` \|([^|]*)\|", text, re.M)}


class SettingsTable(unittest.TestCase):
    def test_the_docs_list_every_setting_of_the_table_and_no_other(self):
        table, docs = table_settings(), documented_settings(DOCS.read_text(encoding="utf-8"))
        self.assertEqual(sorted(set(table) - set(docs)), [], "settings the docs' table lacks")
        self.assertEqual(sorted(set(docs) - set(table)), [], "settings in the docs that the table lacks")

    def test_the_docs_give_the_defaults_the_table_sets(self):
        table, docs = table_settings(), documented_settings(DOCS.read_text(encoding="utf-8"))
        for name, (type_, default) in table.items():
            with self.subTest(name):
                if type_ == "BOOL":
                    self.assertEqual(docs.get(name), f"`{default}`")
                elif default:
                    self.assertIn(f"`{default}`", docs.get(name, ""))


if __name__ == "__main__":
    unittest.main()
