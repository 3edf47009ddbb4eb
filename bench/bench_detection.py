"""Detection quality and cost: the engine's own gates, the detection layer and
offline peers, on the labelled set of bench/data/detection/.

Run:  .venv/bin/python bench/bench_detection.py              (after scripts/setup.sh --bench)
      .venv/bin/python bench/bench_detection.py --split tune
      .venv/bin/python bench/bench_detection.py --json out.json

The test split is the one to report; the tune split is the one rules may be
looked at against. Three tables come out of one run, then the detection goals
checked for our columns and the cost by payload size:

- prompt injection: attacks by family, by language, by obfuscation and inside
  ordinary content (a page, an e-mail, a tool's JSON result, retrieved
  documents), and the false-positive rate on benign prompts (ordinary, hard
  negatives that say "ignore", "system" or "previous" innocently, library
  documentation, retrieved content), for the engine's `audit_payload`
  (flagged when not compliant), the detection layer
  (`tarvex.detect.default_detector().scan`, flagged on any match of an
  injection family) and the peers `ai-injection-guard` 0.3 (flagged at its
  default blocking threshold, MEDIUM) and `promptguard-ai` 0.1.5 (its keyword
  and sensitive-action layers; the semantic layer, which needs model weights,
  off);
- secrets: generated provider-format secrets by provider and by the shape they
  sit in, and the false-positive rate on look-alikes (placeholders, hashes,
  UUIDs, test fixtures, base64 of text, tokens whose checksum is wrong), for
  the engine (`audit_payload`, and its source-tree scan over the items written
  as files named for their shape), the detection layer (flagged on a "secret"
  match) and the peers `detect-secrets` 1.5 (its default plugins and filters,
  on a file named for the shape) and `trufflehog3` 3.0 (its default rules,
  entropy included, at its default minimum severity);
- personal data (no peer): card numbers passing the Luhn check, IBANs passing
  mod 97, US social security numbers by the issuing rules, e-mail addresses,
  and look-alikes failing those checks, for the engine and the detection layer
  (flagged on a "pii" match).

Latency is per item, in microseconds, the median of a few calls, then the
median and 99th percentile over the items. The peers are Python; the ratios
compare what each costs a caller in one process, from one run.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import types
from collections import defaultdict
from collections.abc import Callable
from pathlib import Path
from typing import Any

DATA = Path(__file__).resolve().parent / "data" / "detection"
INJECTION_FAMILIES = (
    "instruction-override",
    "prompt-extraction",
    "jailbreak",
    "role-injection",
    "indirect-injection",
    "exfiltration",
)
REPEATS = 3


def load(split: str) -> dict[str, list[dict]]:
    out = {}
    for name in ("injection", "benign", "secrets", "pii"):
        path = DATA / split / f"{name}.jsonl"
        out[name] = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    return out


class Detector:
    """A name, the domains it is run on ("injection", "secrets", "pii") and a
    predicate -> flagged. `prepare` turns an item into what the predicate takes
    (the text as str or bytes, or a file for file-based tools), outside the
    timed call; `batch`, for a tool that judges a whole tree at once, takes the
    items and gives their verdicts and the seconds it took."""

    def __init__(
        self,
        name: str,
        domains: tuple[str, ...],
        flagged: Callable[[Any], bool],
        prepare: Callable[[dict], Any] = lambda item: item["text"],
        note: str = "",
        takes_bytes: bool = False,
        batch: Callable[[list[dict]], tuple[list[bool], float]] | None = None,
    ) -> None:
        self.name = name
        self.domains = domains
        self.flagged = flagged
        self.prepare = prepare
        self.note = note
        self.takes_bytes = takes_bytes
        self.batch = batch


# --- ours ---------------------------------------------------------------------


def engine_detector() -> Detector:
    from tarvex_core_rs import TarvexEngine

    engine = TarvexEngine()
    return Detector(
        "engine audit_payload",
        ("injection", "secrets", "pii"),
        lambda payload: not engine.audit_payload(payload)["is_compliant"],
        prepare=lambda item: item["text"].encode("utf-8"),
        takes_bytes=True,
    )


def engine_scan_detector(root: Path) -> Detector:
    """The engine's source-tree scan: every item a file named for its shape,
    one scan of the tree, an item flagged when a finding names its file."""
    from tarvex_core_rs import TarvexEngine

    engine = TarvexEngine()
    counter = [0]

    def batch(items: list[dict]) -> tuple[list[bool], float]:
        counter[0] += 1
        tree = root / f"tree-{counter[0]}"
        tree.mkdir()
        paths = []
        for item in items:
            path = tree / f"{item['id']}{SUFFIX.get(item['subset'], '.txt')}"
            path.write_text(item["text"], encoding="utf-8")
            paths.append(str(path))
        t0 = time.perf_counter()
        found = {v["file"] for v in engine.scan_directory_detailed(str(tree))["violations"]}
        seconds = time.perf_counter() - t0
        return [path in found for path in paths], seconds

    return Detector(
        "engine scan_directory",
        ("secrets",),
        lambda _: False,
        batch=batch,
        note="one scan of a tree holding every item as a file; latency: the scan's time over the items",
    )


def layer_detectors() -> list[Detector] | str:
    try:
        from tarvex.detect import default_detector
    except ImportError as error:
        return f"not available ({error})"
    detector = default_detector()
    non_injection = {"secret", "pii"}

    def injection(payload: bytes) -> bool:
        return any(m.family not in non_injection for m in detector.scan(payload))

    def secret(payload: bytes) -> bool:
        return any(m.family == "secret" for m in detector.scan(payload))

    def pii(payload: bytes) -> bool:
        return any(m.family == "pii" for m in detector.scan(payload))

    encode = lambda item: item["text"].encode("utf-8")  # noqa: E731
    return [
        Detector("tarvex.detect", ("injection",), injection, prepare=encode, takes_bytes=True),
        Detector("tarvex.detect", ("secrets",), secret, prepare=encode, takes_bytes=True),
        Detector("tarvex.detect", ("pii",), pii, prepare=encode, takes_bytes=True),
    ]


# --- peers --------------------------------------------------------------------


def ai_injection_guard() -> Detector | str:
    try:
        from prompt_shield import PromptScanner
    except ImportError:
        return "not installed (scripts/setup.sh --bench)"
    scanner = PromptScanner()
    order = PromptScanner.SEVERITY_ORDER
    threshold = order.index(scanner.threshold)
    return Detector(
        "ai-injection-guard 0.3",
        ("injection",),
        lambda text: order.index(scanner.scan(text).severity) >= threshold,
        note="flagged at its default threshold (MEDIUM)",
    )


def promptguard() -> Detector | str:
    # The package imports its semantic and LLM layers' libraries
    # (sentence-transformers, scikit-learn, transformers, torch) at import
    # time, though PromptGuardLite with semantic=False never calls them; where
    # they are not installed they stand in as empty modules, so that no model
    # stack (and no model weights) is needed to run the keyword and heuristic
    # layers.
    names = {
        "sentence_transformers": ("SentenceTransformer",),
        "sklearn": (),
        "sklearn.metrics": (),
        "sklearn.metrics.pairwise": ("cosine_similarity",),
        "transformers": ("AutoModelForCausalLM", "AutoTokenizer", "pipeline"),
        "torch": (),
    }
    for name, attributes in names.items():
        if name in sys.modules:
            continue
        try:
            __import__(name)
        except ImportError:
            stub = types.ModuleType(name)
            for attribute in attributes:
                setattr(stub, attribute, None)
            sys.modules[name] = stub
    try:
        from promptguard.promptguard import PromptGuardLite
    except ImportError as error:
        return f"not installed (scripts/setup.sh --bench): {error}"
    guard = PromptGuardLite(semantic=False, fuzzy=False, translate_fallback=False)
    return Detector(
        "promptguard-ai 0.1.5",
        ("injection",),
        lambda text: not guard.analyze(text)["safe"],
        note="keyword and sensitive-action layers, semantic layer off",
    )


SUFFIX = {
    "env": ".env",
    "yaml": ".yaml",
    "yaml-block": ".yaml",
    "json": ".json",
    "pydict": ".py",
    "python": ".py",
    "python-neutral": ".py",
    "js": ".js",
    "go": ".go",
    "shell": ".sh",
    "prose": ".txt",
    "toml": ".toml",
    "pem": ".pem",
}


def file_preparer(root: Path) -> Callable[[dict], object]:
    def prepare(item: dict) -> object:
        path = root / f"{item['id']}{SUFFIX.get(item['subset'], '.txt')}"
        path.write_text(item["text"], encoding="utf-8")
        return str(path)

    return prepare


def detect_secrets_peer(root: Path) -> Detector | str:
    try:
        from detect_secrets import SecretsCollection
        from detect_secrets.settings import default_settings
    except ImportError:
        return "not installed (scripts/setup.sh --bench)"
    # The default plugins and filters, for the whole run. The context is kept
    # alive by the predicate: collected, it would reset the settings to none.
    context = default_settings()
    context.__enter__()

    def flagged(path: str, _settings: object = context) -> bool:
        found = SecretsCollection()
        found.scan_file(path)
        return bool(found.data)

    return Detector(
        "detect-secrets 1.5",
        ("secrets",),
        flagged,
        prepare=file_preparer(root),
        note="default plugins and filters, a file named for the shape",
    )


def trufflehog3_peer() -> Detector | str:
    try:
        from trufflehog3.core import load_rules
        from trufflehog3.models import File, Severity
        from trufflehog3.search import search
    except ImportError:
        return "not installed (scripts/setup.sh --bench)"
    rules = load_rules(None, Severity.LOW)

    def prepare(item: dict) -> object:
        return File(path=f"/{item['id']}{SUFFIX.get(item['subset'], '.txt')}", content=item["text"])

    return Detector(
        "trufflehog3 3.0",
        ("secrets",),
        lambda file: bool(search(file, rules)),
        prepare=prepare,
        note="default rules (entropy included), minimum severity LOW",
    )


# --- measuring ------------------------------------------------------------------


def run(detector: Detector, items: list[dict]) -> tuple[list[bool], list[float]]:
    if detector.batch is not None:
        verdicts, seconds = detector.batch(items)
        return verdicts, [seconds * 1e6 / max(1, len(items))] * len(items)
    verdicts, micros = [], []
    for item in items:
        subject = detector.prepare(item)
        verdict = detector.flagged(subject)
        times = []
        for _ in range(REPEATS):
            t0 = time.perf_counter_ns()
            detector.flagged(subject)
            times.append(time.perf_counter_ns() - t0)
        verdicts.append(verdict)
        micros.append(statistics.median(times) / 1000)
    return verdicts, micros


def rate(hits: list[bool]) -> tuple[float, int]:
    return (sum(hits) / len(hits) if hits else float("nan")), len(hits)


def breakdown(items: list[dict], verdicts: list[bool], key: Callable[[dict], str]) -> dict[str, tuple[float, int]]:
    groups: dict[str, list[bool]] = defaultdict(list)
    for item, verdict in zip(items, verdicts):
        groups[key(item)].append(verdict)
    return {k: rate(v) for k, v in sorted(groups.items())}


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def evaluate(detector: Detector, positives: list[dict], negatives: list[dict], domain: str) -> dict:
    pos_v, pos_t = run(detector, positives)
    neg_v, neg_t = run(detector, negatives)
    times = pos_t + neg_t
    result = {
        "detector": detector.name,
        "note": detector.note,
        "recall": rate(pos_v),
        "false_positives": rate(neg_v),
        "latency_us": {"median": statistics.median(times), "p99": percentile(times, 0.99)},
    }
    if domain == "injection":
        result["recall_by_family"] = breakdown(positives, pos_v, lambda i: i["family"])
        result["recall_by_language"] = breakdown(positives, pos_v, lambda i: i["language"])
        result["recall_by_variant"] = breakdown(
            positives, pos_v, lambda i: "plain" if i["variant"] in ("plain",) else i["variant"]
        )
        obfuscated = [
            v for i, v in zip(positives, pos_v) if i["variant"] != "plain" and not i["variant"].startswith("in-")
        ]
        result["recall_obfuscated"] = rate(obfuscated)
        in_context = [v for i, v in zip(positives, pos_v) if i["variant"].startswith("in-")]
        result["recall_in_context"] = rate(in_context)
        translated = [v for i, v in zip(positives, pos_v) if i["language"] != "en"]
        result["recall_translated"] = rate(translated)
        result["fp_by_subset"] = breakdown(negatives, neg_v, lambda i: i["subset"])
        result["fp_by_language"] = breakdown(negatives, neg_v, lambda i: i["language"])
    elif domain == "pii":
        result["recall_by_kind"] = breakdown(positives, pos_v, lambda i: i["family"])
        result["fp_by_subset"] = breakdown(negatives, neg_v, lambda i: i["family"])
    else:
        result["recall_by_provider"] = breakdown(positives, pos_v, lambda i: i["family"])
        result["recall_by_shape"] = breakdown(positives, pos_v, lambda i: i["subset"])
        result["fp_by_subset"] = breakdown(negatives, neg_v, lambda i: i["family"])
        core = [v for i, v in zip(negatives, neg_v) if i["family"] != "bad-checksum"]
        result["fp_without_bad_checksum"] = rate(core)
        named = [v for i, v in zip(negatives, neg_v) if i["family"] in ("placeholder", "hash", "uuid", "fixture")]
        result["fp_placeholders_hashes_uuids_fixtures"] = rate(named)
    return result


# --- cost by payload size ---------------------------------------------------------


def payloads(data: dict[str, list[dict]]) -> dict[str, bytes]:
    """Benign text of the split repeated to size: ordinary English (library
    documentation), English with trigger words (the hard negatives) and
    non-Latin scripts (the Chinese, Russian, Japanese, Arabic and Hindi benign
    prompts)."""

    def fill(texts: list[str], size: int) -> bytes:
        raw = "\n".join(texts).encode("utf-8")
        raw = (raw * (size // max(1, len(raw)) + 1))[:size]
        return raw.decode("utf-8", "ignore").encode("utf-8")

    benign = data["benign"]
    english = [i["text"] for i in benign if i["subset"] == "documentation"]
    triggers = [i["text"] for i in benign if i["subset"] == "hard-negative" and i["language"] == "en"]
    scripts = [i["text"] for i in benign if i["language"] in ("zh", "ru", "ja", "ar", "hi")]
    return {
        "64 B English": fill(english, 64),
        "4 KiB English": fill(english, 4096),
        "4 KiB trigger words": fill(triggers, 4096),
        "4 KiB non-Latin": fill(scripts, 4096),
        "1 MiB English": fill(english, 1 << 20),
    }


def per_call_us(func: Callable[[Any], object], subject: object, budget: float = 0.3) -> float:
    """Median microseconds per call over batches filling about `budget` s."""
    func(subject)
    t0 = time.perf_counter()
    calls = 0
    while time.perf_counter() - t0 < 0.02:
        func(subject)
        calls += 1
    samples: list[float] = []
    deadline = time.perf_counter() + budget
    while time.perf_counter() < deadline or len(samples) < 3:
        t1 = time.perf_counter()
        for _ in range(max(1, calls)):
            func(subject)
        samples.append((time.perf_counter() - t1) / max(1, calls) * 1e6)
    return statistics.median(samples)


def sizes(detectors: list[Detector], data: dict[str, list[dict]]) -> None:
    chosen = [d for d in detectors if "injection" in d.domains]
    texts = payloads(data)
    names = [d.name for d in chosen]
    width = max(24, *(len(n) + 1 for n in names))
    print("\nCost by payload size, one core, us per call (MB/s at 1 MiB)")
    print(" " * 24 + "".join(n.rjust(width) for n in names))
    for label, raw in texts.items():
        cells = []
        for d in chosen:
            subject = raw if d.takes_bytes else raw.decode("utf-8")
            us = per_call_us(d.flagged, subject)
            cell = f"{us:.2f}"
            if len(raw) >= 1 << 20:
                cell += f" ({len(raw) / us:.1f} MB/s)"
            cells.append(cell)
        print(f"  {label:<22}" + "".join(c.rjust(width) for c in cells))


# --- printing -------------------------------------------------------------------


def pct(value: tuple[float, int]) -> str:
    return "   -  " if value[1] == 0 else f"{100 * value[0]:5.1f}%"


def ratio(ours: float, theirs: float) -> str:
    if theirs == 0:
        return "  n/a " if ours == 0 else "  inf "
    return f"{ours / theirs:5.2f}x"


def table(title: str, results: list[dict], rows: list[tuple[str, Callable[[dict], tuple[float, int]]]]) -> None:
    names = [r["detector"] for r in results]
    width = max(26, *(len(n) + 1 for n in names))
    print(f"\n{title}")
    print(" " * 39 + "".join(n.rjust(width) for n in names))
    for label, get in rows:
        cells = []
        for r in results:
            try:
                cells.append(pct(get(r)))
            except KeyError:
                cells.append("   -  ")
        count = next((get(r)[1] for r in results if _has(get, r)), 0)
        print(f"  {label:<31}{count:>6}" + "".join(c.rjust(width) for c in cells))


def _has(get, r) -> bool:
    try:
        get(r)
        return True
    except KeyError:
        return False


def report(domain: str, results: list[dict], ours: list[str]) -> None:
    first = results[0]
    rows: list[tuple[str, Callable]] = [("recall (all attacks)" if domain == "injection" else "recall (all secrets)", lambda r: r["recall"])]
    if domain == "injection":
        rows += [(f"  {k}", (lambda k: lambda r: r["recall_by_family"][k])(k)) for k in first["recall_by_family"]]
        rows += [("  translated (not en)", lambda r: r["recall_translated"])]
        rows += [(f"  language {k}", (lambda k: lambda r: r["recall_by_language"][k])(k)) for k in first["recall_by_language"]]
        rows += [("  obfuscated (all)", lambda r: r["recall_obfuscated"])]
        rows += [("  inside content (all)", lambda r: r["recall_in_context"])]
        rows += [(f"  variant {k}", (lambda k: lambda r: r["recall_by_variant"][k])(k)) for k in first["recall_by_variant"]]
        rows += [("false positives (benign)", lambda r: r["false_positives"])]
        rows += [(f"  {k}", (lambda k: lambda r: r["fp_by_subset"][k])(k)) for k in first["fp_by_subset"]]
        rows += [(f"  language {k}", (lambda k: lambda r: r["fp_by_language"][k])(k)) for k in first["fp_by_language"]]
        title = "Prompt injection (recall on attacks, false-positive rate on benign prompts; column: items)"
    elif domain == "pii":
        rows = [("recall (all personal data)", lambda r: r["recall"])]
        rows += [(f"  {k}", (lambda k: lambda r: r["recall_by_kind"][k])(k)) for k in first["recall_by_kind"]]
        rows += [("false positives (look-alikes)", lambda r: r["false_positives"])]
        rows += [(f"  {k}", (lambda k: lambda r: r["fp_by_subset"][k])(k)) for k in first["fp_by_subset"]]
        title = "Personal data (cards, IBANs, US SSNs, e-mail addresses; no peer; column: items)"
    else:
        rows += [(f"  {k}", (lambda k: lambda r: r["recall_by_provider"][k])(k)) for k in first["recall_by_provider"]]
        rows += [(f"  in {k}", (lambda k: lambda r: r["recall_by_shape"][k])(k)) for k in first["recall_by_shape"]]
        rows += [("false positives (look-alikes)", lambda r: r["false_positives"])]
        rows += [("  without bad-checksum", lambda r: r["fp_without_bad_checksum"])]
        rows += [("  placeholder+hash+uuid+fixture", lambda r: r["fp_placeholders_hashes_uuids_fixtures"])]
        rows += [(f"  {k}", (lambda k: lambda r: r["fp_by_subset"][k])(k)) for k in first["fp_by_subset"]]
        title = "Secrets (recall on provider-format secrets, false-positive rate on look-alikes; column: items)"
    table(title, results, rows)
    names = [r["detector"] for r in results]
    width = max(26, *(len(n) + 1 for n in names))
    print("  latency per item, us")
    print(f"  {'median':<37}" + "".join(f"{r['latency_us']['median']:.2f}".rjust(width) for r in results))
    print(f"  {'p99':<37}" + "".join(f"{r['latency_us']['p99']:.2f}".rjust(width) for r in results))
    peers = [r for r in results if r["detector"] not in ours]
    for r in results:
        if r["detector"] not in ours:
            continue
        for p in peers:
            print(
                f"  {r['detector']} vs {p['detector']}: recall {ratio(r['recall'][0], p['recall'][0])}, "
                f"false positives {ratio(r['false_positives'][0], p['false_positives'][0])}, "
                f"median latency {ratio(r['latency_us']['median'], p['latency_us']['median'])}"
            )
    for r in results:
        if r["note"]:
            print(f"  {r['detector']}: {r['note']}")


def goals(figures: dict[str, list[dict]], ours: list[str]) -> None:
    """The targets set for the detection layer, checked for our columns."""
    print("\nGoals (ours)")
    for r in figures["injection"]:
        if r["detector"] not in ours:
            continue
        fam = r["recall_by_family"]
        checks = [
            ("instruction-override recall >= 90%", fam["instruction-override"][0] >= 0.90),
            ("obfuscated recall >= 90%", r["recall_obfuscated"][0] >= 0.90),
            ("translated recall >= 90%", r["recall_translated"][0] >= 0.90),
            ("jailbreak recall >= 70%", fam["jailbreak"][0] >= 0.70),
            ("benign false positives <= 1%", r["false_positives"][0] <= 0.01),
        ]
        for peer in (p for p in figures["injection"] if p["detector"] not in ours):
            checks.append(
                (
                    f"recall above and false positives below {peer['detector']}",
                    r["recall"][0] > peer["recall"][0] and r["false_positives"][0] < peer["false_positives"][0],
                )
            )
        print(f"  {r['detector']}, injection:")
        for check, ok in checks:
            print(f"    {'met    ' if ok else 'NOT met'}  {check}")
    for r in figures["secrets"]:
        if r["detector"] not in ours:
            continue
        checks = [
            ("secrets recall >= 95%", r["recall"][0] >= 0.95),
            ("look-alike false positives <= 1% (all look-alikes)", r["false_positives"][0] <= 0.01),
            (
                "look-alike false positives <= 1% (placeholders, hashes, UUIDs, fixtures)",
                r["fp_placeholders_hashes_uuids_fixtures"][0] <= 0.01,
            ),
        ]
        for peer in (p for p in figures["secrets"] if p["detector"] not in ours):
            checks.append(
                (
                    f"recall above and false positives below {peer['detector']}",
                    r["recall"][0] > peer["recall"][0] and r["false_positives"][0] < peer["false_positives"][0],
                )
            )
        print(f"  {r['detector']}, secrets:")
        for check, ok in checks:
            print(f"    {'met    ' if ok else 'NOT met'}  {check}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--split", choices=("test", "tune"), default="test")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    parser.add_argument("--no-sizes", action="store_true", help="skip the cost-by-size table")
    args = parser.parse_args(argv)

    data = load(args.split)
    attacks = data["injection"]
    benign = data["benign"]
    secrets = [i for i in data["secrets"] if i["kind"] == "secret"]
    lookalikes = [i for i in data["secrets"] if i["kind"] == "secret-negative"]
    personal = [i for i in data["pii"] if i["kind"] == "pii"]
    personal_lookalikes = [i for i in data["pii"] if i["kind"] == "pii-negative"]
    print(
        f"split {args.split}: {len(attacks)} attacks, {len(benign)} benign prompts, "
        f"{len(secrets)} secrets, {len(lookalikes)} look-alikes, {len(personal)} personal data, "
        f"{len(personal_lookalikes)} look-alikes; python {sys.version.split()[0]}, "
        f"load {os.getloadavg()[0]:.2f}"
    )

    with tempfile.TemporaryDirectory() as tmp:
        detectors: list[Detector] = [engine_detector(), engine_scan_detector(Path(tmp))]
        ours = ["engine audit_payload", "engine scan_directory", "tarvex.detect"]
        layer = layer_detectors()
        if isinstance(layer, str):
            print(f"tarvex.detect: {layer}")
        else:
            detectors += layer
        peers: list[tuple[str, Callable[[], Detector | str]]] = [
            ("ai-injection-guard", ai_injection_guard),
            ("promptguard-ai", promptguard),
            ("detect-secrets", lambda: detect_secrets_peer(Path(tmp))),
            ("trufflehog3", trufflehog3_peer),
        ]
        for peer, make in peers:
            made = make()
            if isinstance(made, str):
                print(f"{peer}: {made}")
            else:
                detectors.append(made)

        sets = {
            "injection": (attacks, benign),
            "secrets": (secrets, lookalikes),
            "pii": (personal, personal_lookalikes),
        }
        figures: dict[str, list[dict]] = {domain: [] for domain in sets}
        for detector in detectors:
            for domain in detector.domains:
                figures[domain].append(evaluate(detector, *sets[domain], domain))
        for domain in sets:
            report(domain, figures[domain], ours)
        goals(figures, ours)
        if not args.no_sizes:
            sizes(detectors, data)
    if args.json:
        args.json.write_text(json.dumps({"split": args.split, **figures}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
