"""docs/messages.md against the launcher's table of texts
(src/app/messages.cpp): every text of the table is in the page, and every
message the page lists is made of the table's texts, a failure's text and
the advice that ends it."""

import ast
import re
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
TABLE = SOURCE / "src" / "app" / "messages.cpp"
HEADER = SOURCE / "src" / "app" / "messages.h"
PAGE = SOURCE / "docs" / "messages.md"

# What the page shows of a message that Windows words alone (the table's
# text for it is the reason and nothing else, which would match any text).
SYSTEM_TEXTS = {"No Unicode translation."}

PLACE = re.compile(r"<(name|reason|detail)>")


def table_texts(cpp):
    """{code: text} of the switch in messages.cpp, its literals joined."""
    cases = re.findall(r'case message::(\w+):\s*return\s+((?:"(?:[^"\\]|\\.)*"\s*)+);', cpp)
    return {code: "".join(ast.literal_eval(piece) for piece in re.findall(r'"(?:[^"\\]|\\.)*"', literals))
            for code, literals in cases}


def header_codes(header):
    body = re.search(r"enum class message \{(.*?)\};", header, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [code.strip() for code in body.split(",") if code.strip()]


def pattern(text):
    """A table text as a regular expression: each place stands for anything."""
    pieces = PLACE.split(text)
    # split() puts the places' names at the odd indices.
    return "".join(".+?" if i % 2 else re.escape(piece) for i, piece in enumerate(pieces))


def spans(markdown):
    """Every code span of the page, line breaks made spaces as Markdown
    makes them, and every quoted phrase of its prose."""
    code = [re.sub(r"\s*\n\s*", " ", span) for span in re.findall(r"`([^`]+)`", markdown)]
    prose = re.sub(r"`[^`]+`", "", markdown)
    return code + re.findall(r'"([^"\n]+)"', prose)


def page_messages(markdown):
    """The messages the page lists: the code spans of its table's first
    column, and the text that begins each item of its list of other texts."""
    messages = []
    lines = markdown.splitlines()
    in_table = False
    for line in lines:
        if line.startswith("| message |"):
            in_table = True
        elif in_table and line.startswith("|"):
            messages += re.findall(r"`([^`]+)`", line.split("|")[1])
        else:
            in_table = False
    items = re.findall(r"^- `([^`]+)`", markdown.split("Other texts a player can see:", 1)[1], re.M | re.S)
    return messages + [re.sub(r"\s*\n\s*", " ", item) for item in items]


def missing_from_page(texts, markdown):
    """The table's texts that no span of the page holds."""
    found = spans(markdown)
    return [code for code, text in texts.items() if not any(re.search(pattern(text), span) for span in found)]


def unexplained_on_page(texts, markdown):
    """The page's messages that are no text of the table, with the advice
    that may end it; "..." at the start stands for the failure left out."""
    advice = [pattern(text) for text in texts.values() if text.startswith(": ")]
    failures = [pattern(text) for text in texts.values() if not text.startswith(": ") and PLACE.sub("", text)]
    tail = "(?:" + "|".join(advice) + ")*"
    whole = re.compile("(?:" + "|".join(failures) + ")" + tail)
    ending = re.compile(r"\.\.\." + "(?:" + "|".join(advice) + ")+")
    reason_alone = "<reason>" in texts.values()
    unexplained = []
    for text in page_messages(markdown):
        if text in SYSTEM_TEXTS and reason_alone:
            continue
        if not (whole.fullmatch(text) or ending.fullmatch(text)):
            unexplained.append(text)
    return unexplained


class MessagesPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.texts = table_texts(TABLE.read_text(encoding="utf-8"))
        cls.page = PAGE.read_text(encoding="utf-8")

    def test_every_code_has_a_text(self):
        codes = header_codes(HEADER.read_text(encoding="utf-8"))
        self.assertEqual(sorted(set(codes) ^ set(self.texts)), [], "codes of messages.h or messages.cpp alone")

    # message_text fills these three alone: any other would reach the
    # player as it is written.
    def test_every_place_is_one_the_texts_have(self):
        strays = {code: place for code, text in self.texts.items() for place in re.findall(r"<[^<>]*>", text)
                  if not PLACE.fullmatch(place)}
        self.assertEqual(strays, {}, "places message_text does not fill")

    def test_every_text_of_the_table_is_on_the_page(self):
        missing = missing_from_page(self.texts, self.page)
        self.assertEqual(missing, [], "in src/app/messages.cpp but not in docs/messages.md: "
                         + "; ".join(f"{code}: {self.texts[code]!r}" for code in missing))

    def test_every_message_on_the_page_is_the_tables(self):
        unexplained = unexplained_on_page(self.texts, self.page)
        self.assertEqual(unexplained, [], "in docs/messages.md but not in src/app/messages.cpp: "
                         + "; ".join(repr(text) for text in unexplained))

    # The comparison itself, on the page and the table less one text each:
    # what it is left without, it names.
    def test_a_row_left_off_the_page_is_named(self):
        row = next(line for line in self.page.splitlines() if line.startswith("| `the game is running"))
        page = self.page.replace(row + "\n", "")
        self.assertEqual(missing_from_page(self.texts, page), ["game_running"])

    def test_a_text_left_out_of_the_table_is_named(self):
        texts = {code: text for code, text in self.texts.items() if code != "game_running"}
        self.assertEqual(unexplained_on_page(texts, self.page),
                         ["the game is running: close it and start the launcher again"])

    def test_advice_alone_is_no_message(self):
        page = self.page.replace("| `lock: ", "| `: move the game to a folder you can write to (not Program Files)`; `lock: ")
        self.assertEqual(unexplained_on_page(self.texts, page),
                         [": move the game to a folder you can write to (not Program Files)"])


if __name__ == "__main__":
    unittest.main()
