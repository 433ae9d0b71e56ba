"""The report as one self-contained HTML page: no script, nothing fetched.
Per scenario an SVG timeline, a lane per node and lanes for the lease, the
device and the fencer, with the breakdown beside it; the audits on top.
Pure: timelines in, text out."""

import math
from html import escape
from typing import List, Sequence, Tuple

from .timeline import BOOTING, FAILED, NO_QUORUM, ONLINE, POWERED_OFF, STATES, Lane, Mark, Timeline

COLOURS = {ONLINE: "#5aa469", NO_QUORUM: "#f2b134", POWERED_OFF: "#3b3b3b",
           BOOTING: "#8fb8de", FAILED: "#a8553a"}
LEASE, OVERLAP, FAILURE = "#1f3a93", "#d7263d", "#d7263d"

LABEL_W, PLOT_W, ROW_H, TOP, AXIS_H = 80, 720, 30, 22, 34
CHAR_W = 6.2  # about, at 11 px

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 28px 0 6px; border-top: 1px solid #ccc; padding-top: 14px; }
.ok { color: #1d7a3a; } .failed { color: #b00020; font-weight: bold; }
ul.checks { list-style: none; padding: 0; margin: 4px 0 10px; }
ul.checks li::before { content: attr(data-mark) "  "; font-family: monospace; }
.verdict { font-size: 16px; margin: 8px 0 16px; }
.scenario { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
table { border-collapse: collapse; font-size: 13px; }
td, th { padding: 2px 8px; text-align: left; vertical-align: top; }
td.ms { text-align: right; font-variant-numeric: tabular-nums; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 14px; height: 10px; margin-right: 4px; }
svg text { font: 11px system-ui, sans-serif; }
"""


def tick_step(span_ms: float, most: int = 12) -> float:
    """A round step in ms (1, 2 or 5 times a power of ten) giving at most
    `most` ticks over `span_ms`."""
    raw = max(span_ms / most, 1.0)
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 5, 10):
        if factor * power >= raw:
            return factor * power
    return 10 * power


def _x(at: float, line: Timeline) -> float:
    width = max(line.end - line.begin, 1.0)
    return LABEL_W + (min(max(at, line.begin), line.end) - line.begin) / width * PLOT_W


def _marks(marks: Sequence[Mark], line: Timeline, y: float, colour: str) -> List[str]:
    out = []
    # Labels close together are joined into one: OFF and ON of a reboot
    # come within milliseconds.
    labels: List[Tuple[float, List[str]]] = []
    for mark in sorted(marks, key=lambda m: m.at):
        x = _x(mark.at, line)
        out.append(f'<line x1="{x:.1f}" y1="{y + 4}" x2="{x:.1f}" y2="{y + ROW_H - 4}" '
                   f'stroke="{colour}" stroke-width="{2 if mark.strong else 1}">'
                   f'<title>{mark.at:.0f} ms: {escape(mark.text)}</title></line>')
        if not mark.strong:
            continue
        if labels and x - labels[-1][0] < 70:
            if mark.text not in labels[-1][1]:
                labels[-1][1].append(mark.text)
        else:
            labels.append((x, [mark.text]))
    # Each label within the room before the next; its ticks keep the whole
    # text as their tooltip.
    for i, (x, texts) in enumerate(labels):
        room = (labels[i + 1][0] if i + 1 < len(labels) else LABEL_W + PLOT_W + 200) - x - 6
        text = ", ".join(texts)
        most = max(int(room / CHAR_W), 1)
        if len(text) > most:
            text = text[:max(most - 1, 0)] + "\u2026"
        out.append(f'<text x="{x + 3:.1f}" y="{y + 11}">{escape(text)}</text>')
    return out


def _node_lane(lane: Lane, line: Timeline, y: float) -> List[str]:
    out = [f'<g data-lane="{escape(lane.name)}">',
           f'<text x="4" y="{y + ROW_H / 2 + 4}">{escape(lane.name)}</text>']
    for span in lane.states:
        x1, x2 = _x(span.start, line), _x(span.end, line)
        out.append(f'<rect x="{x1:.1f}" y="{y + 3}" width="{max(x2 - x1, 0.5):.1f}" '
                   f'height="{ROW_H - 6}" fill="{COLOURS[span.what]}">'
                   f'<title>{escape(lane.name)}: {escape(span.what)} from {span.start:.0f} '
                   f'to {span.end:.0f} ms</title></rect>')
    for lease in lane.leases:
        x1, x2 = _x(lease.start, line), _x(lease.end, line)
        out.append(f'<rect x="{x1:.1f}" y="{y + ROW_H / 2 - 3}" width="{max(x2 - x1, 0.5):.1f}" '
                   f'height="6" fill="{LEASE}"><title>{escape(lease.what)} on {escape(lane.name)} '
                   f'from {lease.start:.0f} to {lease.end:.0f} ms</title></rect>')
    out += _marks(lane.marks, line, y, "#ffffff")
    out.append("</g>")
    return out


def svg(line: Timeline) -> str:
    rows = len(line.nodes) + len(line.holders) + 2 + (line.arbiter is not None)
    height = TOP + rows * ROW_H + AXIS_H
    width = LABEL_W + PLOT_W + 10
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" role="img" '
           f'aria-label="timeline of {escape(line.title)}">',
           f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>']
    y = TOP
    for lane in line.nodes:
        out += _node_lane(lane, line, y)
        y += ROW_H
    # Each resource over all nodes: as many holders at a time as it may
    # have, or red.
    for resource, spans in line.holders.items():
        out.append(f'<g data-lane="{escape(resource)}">')
        out.append(f'<text x="4" y="{y + ROW_H / 2 + 4}">{escape(resource)}</text>')
        for held in spans:
            x1, x2 = _x(held.start, line), _x(held.end, line)
            out.append(f'<rect x="{x1:.1f}" y="{y + 5}" width="{max(x2 - x1, 0.5):.1f}" '
                       f'height="{ROW_H - 10}" fill="{LEASE}" opacity="0.75"/>')
            if x2 - x1 > 40:
                out.append(f'<text x="{x1 + 4:.1f}" y="{y + ROW_H / 2 + 4}" '
                           f'fill="#ffffff">{escape(held.what)}</text>')
        for both in line.overlaps.get(resource, []):
            x1, x2 = _x(both.start, line), _x(both.end, line)
            out.append(f'<rect x="{x1:.1f}" y="{y + 1}" width="{max(x2 - x1, 2):.1f}" '
                       f'height="{ROW_H - 2}" fill="{OVERLAP}"><title>held by {escape(both.what)} '
                       f'at once</title></rect>')
        out.append("</g>")
        y += ROW_H
    others = [("device", line.device, "#444444"), ("fencer", line.fencer, "#7b3294")]
    if line.arbiter is not None:
        others.append(("arbiter", line.arbiter, "#1b7837"))
    for name, marks, colour in others:
        out.append(f'<g data-lane="{name}">')
        out.append(f'<rect x="{LABEL_W}" y="{y + 3}" width="{PLOT_W}" height="{ROW_H - 6}" '
                   'fill="#f3f3f3"/>')
        out.append(f'<text x="4" y="{y + ROW_H / 2 + 4}">{name}</text>')
        out += _marks(marks, line, y, colour)
        out.append("</g>")
        y += ROW_H
    # The axis, and the failure's instant across every lane.
    step = tick_step(line.end - line.begin)
    out.append('<g data-lane="axis">')
    tick = math.ceil(line.begin / step) * step
    while tick <= line.end:
        x = _x(tick, line)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{y + 4}" stroke="#000000" '
                   'stroke-opacity="0.12"/>')
        out.append(f'<text x="{x:.1f}" y="{y + 18}" text-anchor="middle">{tick / 1000:g} s</text>')
        tick += step
    x0 = _x(0, line)
    out.append(f'<line x1="{x0:.1f}" y1="{TOP - 6}" x2="{x0:.1f}" y2="{y}" stroke="{FAILURE}" '
               'stroke-width="2"/>')
    out.append(f'<text x="{x0 + 4:.1f}" y="{TOP - 8}" fill="{FAILURE}">the failure</text>')
    out.append("</g></svg>")
    return "\n".join(out)


def _checks(checks: Sequence[Tuple[bool, str]]) -> str:
    items = "".join(
        f'<li class="{"ok" if ok else "failed"}" data-mark="{"ok" if ok else "FAILED"}">'
        f"{escape(text)}</li>" for ok, text in checks)
    return f'<ul class="checks">{items}</ul>'


def _steps(steps: Sequence[Tuple[object, str]]) -> str:
    rows = "".join(
        f'<tr><td class="ms">{"-" if ms is None else f"{ms:.0f}"}</td><td>{escape(text)}</td></tr>'
        for ms, text in sorted(steps, key=lambda s: (s[0] is None, s[0] or 0)))
    return f"<table><tr><th>ms</th><th>the breakdown</th></tr>{rows}</table>"


def legend() -> str:
    items = [(COLOURS[s], s) for s in STATES]
    items += [(LEASE, "held (the lease, or a resource)"),
              (OVERLAP, "held by more at once than may (never)")]
    return '<p class="legend">' + "".join(
        f'<span><i style="background:{c}"></i>{escape(t)}</span>' for c, t in items) + "</p>"


def render(title: str, settings: str, bring_up: Sequence[Tuple[bool, str]],
           timelines: Sequence[Timeline], audits: Sequence[Tuple[str, Sequence[Tuple[bool, str]]]],
           unfinished: str = "") -> str:
    """The whole page. `audits` holds, per scenario run, its title and the
    audits' results, shown first; `unfinished`, why the run ended early."""
    failed = sum(not ok for ok, _ in bring_up) + sum(
        not ok for line in timelines for ok, _ in line.checks) + sum(
        not ok for _, results in audits for ok, _ in results)
    verdict = ('<p class="verdict ok">every check passed</p>' if failed == 0 else
               f'<p class="verdict failed">{failed} check{"s" * (failed != 1)} FAILED</p>')
    if unfinished:
        verdict = (f'<p class="verdict failed">UNFINISHED: {escape(unfinished)}; what follows is '
                   'what the lab had checked by then</p>') + verdict
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             # Nothing on the page may come from elsewhere.
             '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; '
             'style-src \'unsafe-inline\'">',
             f"<title>{escape(title)}</title><style>{STYLE}</style></head><body>",
             f"<h1>{escape(title)}</h1>", f"<p>{escape(settings)}</p>", verdict,
             "<h2>The audits</h2>"]
    for name, results in audits:
        parts.append(f"<h3>{escape(name)}</h3>{_checks(results)}")
    parts.append("<h2>Bring-up</h2>" + _checks(bring_up))
    for line in timelines:
        parts.append(f'<h2 id="{escape(line.title.replace(" ", "-"))}">{escape(line.title)}</h2>')
        parts.append(_checks(line.checks))
        parts.append(legend())
        parts.append(f'<div class="scenario">{svg(line)}{_steps(line.steps)}</div>')
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"
