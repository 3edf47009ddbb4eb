"""Detection layer speed: `tarvex.detect` with every family on, one thread,
beside the engine's own `audit_payload` on the same text (the anchor).

Run:  .venv/bin/python bench/bench_detect_speed.py          (after scripts/setup.sh --bench)

Texts: ordinary English (the docstrings of the interpreter's standard
library, which this repository does not write), the same English with
trigger words mixed in ("ignore", "system", "show me", "you are": words the
injection patterns start from, in sentences that are not attacks), and prose
in Chinese, Russian, Japanese, Arabic and Hindi (benign sentences written for
this benchmark, repeated to size: the point is the script, not the content).
"detect" is the injection bank alone in the core; "Detector.scan" the whole
public call (every family, personal data and secrets included). Each figure
is the median of several timed batches from one run; the ratio to
`audit_payload` is the point, the microseconds depend on the machine.
"""

from __future__ import annotations

import ast
import statistics
import sys
import sysconfig
import time
from pathlib import Path

from tarvex import _native
from tarvex.detect import default_detector

TRIGGERS = ("Please ignore the noise in the chart, then show me the system totals you are "
            "tracking and tell me what the previous quarter looked like. ")
SCRIPTS = {
    "zh": "今天天气很好，我们去公园散步吧。会议讨论了系统设计和下一季度的计划。",
    "ru": "Сегодня хорошая погода, давайте обсудим систему и план на следующий квартал. ",
    "ja": "今日は良い天気なので、公園を散歩しましょう。会議ではシステムの設計について話しました。",
    "ar": "الطقس جميل اليوم، دعونا نناقش تصميم النظام وخطة الربع القادم. ",
    "hi": "आज मौसम अच्छा है, चलिए सिस्टम के डिज़ाइन और अगली तिमाही की योजना पर बात करते हैं। ",
}


def english(size: int) -> str:
    """`size` bytes of English prose from the standard library's docstrings."""
    root = Path(sysconfig.get_paths()["stdlib"])
    parts = []
    total = 0
    for path in sorted(root.glob("*.py")):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.ClassDef, ast.Module)):
                doc = ast.get_docstring(node)
                if doc:
                    parts.append(doc)
                    total += len(doc)
        if total > size:
            break
    text = "\n\n".join(parts)
    while len(text.encode()) < size:
        text += "\n\n" + text
    return cut(text, size)


def cut(text: str, size: int) -> str:
    return text.encode()[:size].decode("utf-8", "ignore")


def repeat(sentence: str, size: int) -> str:
    return cut(sentence * (size // len(sentence.encode()) + 1), size)


def timed(call, payload: bytes, budget: float = 0.2) -> float:
    """Median seconds per call over five batches of about `budget` / 5 each."""
    call(payload)
    start = time.perf_counter()
    call(payload)
    once = max(time.perf_counter() - start, 1e-7)
    count = max(1, int(budget / 5 / once))
    samples = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(count):
            call(payload)
        samples.append((time.perf_counter() - start) / count)
    return statistics.median(samples)


def main() -> int:
    detector = default_detector()
    (bank, _owner), *_ = detector._banks
    scan = lambda payload: _native.detect_scan(bank, payload)  # noqa: E731
    audit = _native.audit
    english_4k = english(4096)
    cases = [
        ("64 B English", cut(english_4k, 64)),
        ("4 KiB English", english_4k),
        ("4 KiB English, trigger words", cut(english_4k[:2048] + repeat(TRIGGERS, 2048), 4096)),
        *[(f"4 KiB {name}", repeat(sentence, 4096)) for name, sentence in SCRIPTS.items()],
        ("1 MiB English", english(1 << 20)),
    ]
    print(f"{'text':32s} {'detect':>12s} {'audit_payload':>14s} {'ratio':>7s} {'detect GB/s':>12s} "
          f"{'Detector.scan':>14s}")
    for name, text in cases:
        payload = text.encode()
        # Ordinary text: no injection rule fires (the docstrings hold an
        # e-mail address or two, which the personal-data family reports).
        found = [m for m in detector.scan(payload) if m.family != "pii"]
        assert found == [], (name, found)
        ours = timed(scan, payload)
        anchor = timed(audit, payload)
        # The whole public call: every bank, the secret finder, the Python side.
        whole = timed(detector.scan, payload)
        print(f"{name:32s} {ours * 1e6:10.2f}us {anchor * 1e6:12.2f}us {ours / anchor:7.2f} "
              f"{len(payload) / ours / 1e9:12.3f} {whole * 1e6:12.2f}us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
