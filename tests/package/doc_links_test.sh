#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every relative link of the project's Markdown files names a file of the
# tree, and an anchor (#...) a heading of its file: the documents send the
# reader to one another, and a moved section must not leave a dead link.
# Links inside code blocks and inline code are not links.
# usage: doc_links_test.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: doc_links_test.sh SOURCE_ROOT}
cd "$root"

if [ -e .git ] && command -v git >/dev/null; then
  mapfile -t files < <(git ls-files '*.md')
else
  mapfile -t files < <(find . -path ./build -prune -o -path './build-*' -prune -o -name '*.md' -type f -print | sed 's|^\./||')
fi

exec python3 - "${files[@]}" <<'EOF'
import os, re, sys

def prose(text):
    """The text outside fenced code blocks, inline code blanked out."""
    out, fenced = [], False
    for line in text.split('\n'):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            out.append('')
            continue
        out.append('' if fenced else re.sub(r'`[^`]*`', '``', line))
    return out

def slug(heading):
    # GitHub's anchors: lower case, punctuation dropped, spaces to hyphens.
    h = re.sub(r'`', '', heading.strip().lower())
    h = re.sub(r'[^\w\- ]', '', h)
    return h.replace(' ', '-')

def anchors(path):
    with open(path, encoding='utf-8') as f:
        return {slug(l.lstrip('#')) for l in prose(f.read()) if l.startswith('#')}

link = re.compile(r'\]\(([^)\s]+)(?:\s+"[^"]*")?\)')
dead = 0
for md in sys.argv[1:]:
    if not os.path.isfile(md):
        continue
    with open(md, encoding='utf-8') as f:
        lines = prose(f.read())
    for number, line in enumerate(lines, 1):
        for target in link.findall(line):
            if re.match(r'^[a-z][a-z0-9+.-]*:', target):   # http:, mailto:
                continue
            path, _, anchor = target.partition('#')
            resolved = os.path.normpath(os.path.join(os.path.dirname(md), path)) if path else md
            if not os.path.exists(resolved):
                print(f'{md}:{number}: {target}: no such file ({resolved})')
                dead += 1
            elif anchor and resolved.endswith('.md') and anchor not in anchors(resolved):
                print(f'{md}:{number}: {target}: no heading #{anchor} in {resolved}')
                dead += 1
print(f'{len(sys.argv) - 1} Markdown files, {dead} dead links')
sys.exit(1 if dead else 0)
EOF
