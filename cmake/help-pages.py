"""Turns docs/*.md into the help pages every report carries, as a C++ source
file that compiles them into the library: a report must read the same
offline, so its help cannot live on a web site.

usage: help-pages.py OUTPUT.cpp DOC.md...
"""

import html
import pathlib
import re
import sys

import markdown

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title} · Corvelant help</title>
<style>
body {{ font-family: 'Helvetica Neue', Arial, Helvetica, sans-serif; line-height: 1.5; font-size: 17px;
  max-width: 52rem; margin: 0 auto; padding: 0 1rem 3rem; color: #222; }}
nav {{ padding: 0.8rem 0; border-bottom: 1px solid #cacaca; }}
code {{ background-color: #eee; padding: 0.1rem 0.3rem; border-radius: 3px; }}
pre {{ background-color: #f4f4f4; padding: 0.8rem; overflow-x: auto; }}
pre code {{ background: none; padding: 0; }}
table {{ border-collapse: collapse; }}
th, td {{ border: 1px solid #cacaca; padding: 0.3rem 0.6rem; text-align: left; }}
</style>
</head>
<body>
<nav><a href="../index.html">Back to the report</a> · <a href="README.html">All help pages</a></nav>
{body}
</body>
</html>
"""

# A link to another page of docs/ (with an optional #anchor) leads to its
# help page.
DOC_LINK = re.compile(r'href="([A-Za-z0-9_.-]+)\.md(#[^"]*)?"')


def page_of(path):
    text = path.read_text(encoding="utf-8")
    # Headings get ids, so other pages can link to a section.
    body = markdown.markdown(text, extensions=["fenced_code", "tables", "toc"], output_format="html")
    body = DOC_LINK.sub(lambda m: f'href="{m.group(1)}.html{m.group(2) or ""}"', body)
    heading = re.search(r"^#\s+(.+)$", text, re.MULTILINE)
    title = heading.group(1).strip() if heading else path.stem
    return PAGE.format(title=html.escape(title), body=body)


def cpp_string(text):
    # Raw string pieces well under any compiler's literal limits.
    pieces = [text[i:i + 8000] for i in range(0, len(text), 8000)] or [""]
    return "\n".join(f'R"corvelant_help({piece})corvelant_help"' for piece in pieces)


def main():
    output, docs = pathlib.Path(sys.argv[1]), [pathlib.Path(p) for p in sys.argv[2:]]
    entries = []
    for doc in sorted(docs):
        entries.append(f'  {{"{doc.stem}.html",\n{cpp_string(page_of(doc))}}},')
    output.write_text(
        "// Generated from docs/ at build time; do not edit.\n"
        '#include "src/report/help_pages.h"\n\n'
        "namespace corvelant::report {\n\n"
        "const std::vector<HelpPage>& help_pages() {\n"
        "  static const std::vector<HelpPage> pages = {\n" + "\n".join(entries) + "\n  };\n"
        "  return pages;\n}\n\n}  // namespace corvelant::report\n",
        encoding="utf-8")


if __name__ == "__main__":
    main()
