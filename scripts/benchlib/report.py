"""The medians as one markdown table, each setup next to its reference."""

# Per test: the figure a ratio compares, and how a result is shown.
FIGURE = {"down": "mb_per_s", "up": "mb_per_s", "encrypt": "mb_per_s", "rr": "ops_per_s",
          "connrate": "ops_per_s", "idle": "kib_per_tunnel", "udp": "ops_per_s",
          "udpidle": "kib_per_association",
          "redismem": "mb_per_million"}


def shown(result, test):
    if "failed" in result:
        return f"FAILED: {result['failed']}"
    if test == "encrypt" and result.get("piece_bytes"):
        return f"{result['mb_per_s']:.0f} MB/s on {result['piece_bytes']:.0f} B pieces"
    if test in ("down", "up", "encrypt"):
        return f"{result['mb_per_s']:.0f} MB/s"
    if test == "rr":
        return (f"{result['ops_per_s']:.0f} rt/s, p50 {result['p50_us']:.0f} µs, "
                f"p99 {result['p99_us']:.0f} µs")
    if test == "udp":
        return (f"{result['ops_per_s']:.0f} datagrams/s, p50 {result['p50_us']:.0f} µs, "
                f"p99 {result['p99_us']:.0f} µs, {result['lost']:.0f} lost")
    if test == "udpidle":
        return (f"{result['kib_per_association']:.2f} KiB/association (RSS "
                f"{result['rss_kib'] / 1024:.1f} MiB, base {result['base_kib'] / 1024:.1f} MiB)")
    if test == "connrate":
        return f"{result['ops_per_s']:.0f} conn/s, p99 {result['p99_us']:.0f} µs"
    if test == "redismem":
        return f"{result['mb_per_million']:.2f} MB ({result['keys']:.0f} keys)"
    return (f"{result['kib_per_tunnel']:.1f} KiB/tunnel (RSS {result['rss_kib'] / 1024:.0f} MiB, "
            f"base {result['base_kib'] / 1024:.1f} MiB)")


def ratio(result, reference, test):
    field = FIGURE[test]
    if "failed" in result or "failed" in reference or not reference.get(field):
        return "—"
    text = f"{result[field] / reference[field]:.2f}x"
    if test in ("rr", "connrate", "udp") and reference.get("p99_us"):
        text += f", p99 {result['p99_us'] / reference['p99_us']:.2f}x"
    return text


def relay_cpu(result):
    if result.get("relay_cpu") is None:
        return "—"
    text = f"{result['relay_cpu']:.2f}"
    if result.get("cpu_s_per_gb") is not None:
        text += f" ({result['cpu_s_per_gb']:.2f} s/GB)"
    return text


def reference_of(row, setup):
    """(row key, setup key) of what a setup is compared with in a row, or None."""
    if setup.key in row.references:
        return row.references[setup.key]
    return (row.key, setup.reference) if setup.reference else None


def table(rows, setups, medians, layout, tunnels):
    by_key = {s.key: s for s in setups}
    lines = ["| Test | Setup | Result (median) | Reference | Ratio to reference "
             "| Relay CPU (cores) | Client CPU (cores) |",
             "|---|---|---|---|---|---|---|",
             f"| machine | {layout.describe()} | — | — | — | — | — |"]
    for row in rows:
        for setup in setups:
            result = medians.get((row.key, setup.key))
            if result is None:
                continue  # not in this run: --only, or the setup could not start
            ref = reference_of(row, setup)
            ref_name, rat = "—", "—"
            if ref and ref in medians:
                ref_name = by_key[ref[1]].name
                rat = ratio(result, medians[ref], row.test)
            client = result.get("client_cpu")
            lines.append("| " + " | ".join([
                row.label(tunnels if row.test == "idle" else None), setup.name,
                shown(result, row.test), ref_name, rat, relay_cpu(result),
                f"{client:.2f}" if client is not None else "—"]) + " |")
    return "\n".join(lines)


def rounds_table(rows, setups, ratios, rounds):
    by_key = {s.key: s for s in setups}
    lines = [f"| Test | Setup | Reference | Ratio (median of {rounds} rounds) | p99 ratio "
             "(median) | Ratios by round |", "|---|---|---|---|---|---|"]
    for row in rows:
        for setup in setups:
            entry = ratios.get((row.key, setup.key))
            if entry is None:
                continue
            ref = by_key[reference_of(row, setup)[1]].name
            if "failed" in entry:
                lines.append(f"| {row.label()} | {setup.name} | {ref} | "
                             f"FAILED: {entry['failed']} | — | — |")
                continue
            p99 = f"{entry['p99_ratio']:.2f}x" if "p99_ratio" in entry else "—"
            each = " ".join(f"{r:.2f}" for r in entry["ratios"])
            lines.append(f"| {row.label()} | {setup.name} | {ref} | {entry['ratio']:.2f}x | "
                         f"{p99} | {each} |")
    return "\n".join(lines)
