#!/usr/bin/env python3
"""The layer check over small trees of its own (CTest runs the check over the repository itself)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w', encoding='utf-8') as f:
        f.write(text)


class CheckLayersTest(unittest.TestCase):
    def test_repository_order_refuses_the_nodes_including_the_connection(self):
        with open(os.path.join(REPOSITORY, 'client', 'layers.txt'), encoding='utf-8') as f:
            order = f.read()
        with tempfile.TemporaryDirectory() as root:
            write(root, 'client/layers.txt', order)
            write(root, 'client/nodes/node_probe.cpp',
                  '#include "client/nodes/model/server_node.h"\n#include "client/connection/mird_core.h"\n')
            problems = check_layers.check(root)
        self.assertEqual(problems, [
            'client/nodes/node_probe.cpp:2: includes client/connection/mird_core.h: '
            'client/nodes lies below client/connection'])

    def test_cases(self):
        order = 'client/low\nclient/high/base\nclient/high\nclient/top.cpp\n'
        cases = [
            # (what, files, expected problems)
            ('down and sideways pass',
             {'client/high/a.cpp': '#include "client/low/x.h"\n#include "client/high/b.h"\n',
              'client/top.cpp': '#include "client/high/a.h"\n'}, []),
            ('up fails with file, line and both layers',
             {'client/low/x.cpp': '// x\n#include "client/high/a.h"\n'},
             ['client/low/x.cpp:2: includes client/high/a.h: client/low lies below client/high']),
            ('the longest line names the sub-folder',
             {'client/high/base/b.h': '#include "client/high/a.h"\n'},
             ['client/high/base/b.h:1: includes client/high/a.h: client/high/base lies below client/high']),
            ('tests, fuzz targets and testing folders may include up',
             {'client/low/x_test.cpp': '#include "client/high/a.h"\n',
              'client/low/x_fuzz.cpp': '#include "client/high/a.h"\n',
              'client/low/fuzz_y.cpp': '#include "client/high/a.h"\n',
              'client/low/testing/fixture.h': '#include "client/high/a.h"\n'}, []),
            ('a unit named like a test is no test',
             {'client/low/speed_test.h': '#include "client/high/a.h"\n',
              'client/low/speed_test.cpp': '#include "client/high/a.h"\n',
              'client/low/speed_test_test.cpp': '#include "client/high/a.h"\n'},
             ['client/low/speed_test.cpp:1: includes client/high/a.h: client/low lies below client/high',
              'client/low/speed_test.h:1: includes client/high/a.h: client/low lies below client/high']),
            ('a source outside the order fails',
             {'client/stray/s.cpp': '#include "client/low/x.h"\n'},
             ['client/stray/s.cpp: its folder is not in client/layers.txt']),
            ('an include into a folder outside the order fails',
             {'client/high/a.cpp': '#include "client/stray/s.h"\n'},
             ['client/high/a.cpp:1: includes client/stray/s.h, in a folder client/layers.txt does '
              'not name (from client/high)']),
            ('headers outside client are not layers',
             {'client/low/x.cpp': '#include "tools/test_support/wait.h"\n#include <vector>\n'}, []),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                with tempfile.TemporaryDirectory() as root:
                    write(root, 'client/layers.txt', order)
                    for path, text in files.items():
                        write(root, path, text)
                    self.assertEqual(check_layers.check(root), expected)


if __name__ == '__main__':
    unittest.main()
