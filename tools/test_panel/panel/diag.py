"""Diagnostic packs: the offer-and-chunk exchange of "client.diag.upload" and
"client.diag.upload_preauth", and the packs it gathered.

Rules (both operations alike; the pack is keyed by "pack_id"):
- Offer {"step": "offer", "pack_id" (32 lower-case hex), "pack_bytes" (1..1048576), "pack_sha256" (64
  lower-case hex), "chunks", "meta" (a map)}: a pack already complete answers {"decision": "have"}; any
  other answers {"decision": "upload", "next_seq": the first missing chunk, "chunk_bytes": the panel's
  chunk size (262144 unless "/diag/chunk-bytes" set another)}. A repeated offer of an incomplete pack keeps
  the chunks it has when its size and digest are unchanged. Anything else is 4001.
- Chunk {"step": "chunk", "pack_id", "seq", "chunk_sha256", "data" (standard base64)}: an unknown pack,
  a seq outside the pack, bytes whose SHA-256 is not "chunk_sha256" or whose length is not that chunk's
  (the last may be shorter) are 4001. Otherwise the chunk is kept and the answer is {"decision": "upload",
  "next_seq", "chunk_bytes"} for the next missing one, or, when all are held, {"decision": "upload",
  "complete": true} once the whole pack matches "pack_sha256" and inflates (gzip) to a JSON map; a whole
  pack that fails either check is forgotten and answered {"decision": "resend", "next_seq": 0}.
- Script (control POST "/diag/script" {"answers": [...]}, appended; POST "/diag/script/clear"): each
  request of the two operations takes the first scripted item. An item with "decision" is answered as
  given and the request is not processed (a chunk is not kept): {"decision": "defer", "retry_after_s"},
  {"decision": "drop"}, {"decision": "resend", "next_seq"}, {"decision": "upload", "next_seq": 99} (a bad
  next_seq). An item without "decision" is merged over the processed request's answer ({"policy": {...}},
  {"chunk_bytes": n}). An item {"code": n} answers the failed inner answer n (a business error: 2002,
  4001). Top-level codes (2001, 1001) and HTTP statuses (404, 429 with "retry_after") are the fault
  switches of "/faults" with "action" set to the operation.
- Control GET "/diag/packs": {"packs": {pack_id: {"operation", "meta", "pack_bytes", "offers", "chunks"
  (the seqs received, in order, repeats included), "complete", "document" (the inflated map, or null)}}}.
"""
import base64
import binascii
import copy
import gzip
import hashlib
import json
import re

from .actions import Answer, _params_invalid, error, handles

CHUNK_BYTES = 262144
MAX_PACK_BYTES = 1048576
_HEX32 = re.compile(r"^[0-9a-f]{32}$")
_HEX64 = re.compile(r"^[0-9a-f]{64}$")


def _int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _chunk_count(pack):
    size = pack["chunk_bytes"]
    return (pack["pack_bytes"] + size - 1) // size


def _next(pack):
    held = pack["data"]
    for seq in range(_chunk_count(pack)):
        if seq not in held:
            return {"decision": "upload", "next_seq": seq, "chunk_bytes": pack["chunk_bytes"]}
    return None


def _offer(ctx, state):
    p = ctx.params
    pack_id, size, digest, meta = p.get("pack_id"), p.get("pack_bytes"), p.get("pack_sha256"), p.get("meta")
    if not (isinstance(pack_id, str) and _HEX32.match(pack_id) and _int(size) and 0 < size <= MAX_PACK_BYTES
            and isinstance(digest, str) and _HEX64.match(digest) and _int(p.get("chunks")) and isinstance(meta, dict)):
        return None
    pack = state.diag_packs.get(pack_id)
    if pack is not None and pack["complete"]:
        pack["offers"] += 1
        return {"decision": "have"}
    if pack is None or pack["pack_bytes"] != size or pack["pack_sha256"] != digest:
        pack = {"operation": ctx.action, "meta": copy.deepcopy(meta), "pack_bytes": size, "pack_sha256": digest,
                "chunk_bytes": state.diag_chunk_bytes, "offers": 0, "chunks": [], "data": {}, "complete": False,
                "document": None}
        state.diag_packs[pack_id] = pack
    pack["offers"] += 1
    pack["operation"], pack["meta"] = ctx.action, copy.deepcopy(meta)
    return _next(pack)


def _whole(pack):
    blob = b"".join(pack["data"][seq] for seq in range(_chunk_count(pack)))
    if len(blob) != pack["pack_bytes"] or hashlib.sha256(blob).hexdigest() != pack["pack_sha256"]:
        return None
    try:
        document = json.loads(gzip.decompress(blob).decode("utf-8"))
    except (OSError, EOFError, ValueError, UnicodeDecodeError):
        return None
    return document if isinstance(document, dict) else None


def _chunk(ctx, state):
    p = ctx.params
    pack = state.diag_packs.get(p.get("pack_id")) if isinstance(p.get("pack_id"), str) else None
    seq, digest, data = p.get("seq"), p.get("chunk_sha256"), p.get("data")
    if pack is None or pack["complete"] or not _int(seq) or not 0 <= seq < _chunk_count(pack):
        return None
    if not isinstance(digest, str) or not isinstance(data, str):
        return None
    try:
        raw = base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError):
        return None
    size = pack["chunk_bytes"]
    expected = min(size, pack["pack_bytes"] - seq * size)
    if hashlib.sha256(raw).hexdigest() != digest or len(raw) != expected:
        return None
    pack["chunks"].append(seq)
    pack["data"][seq] = raw
    following = _next(pack)
    if following is not None:
        return following
    document = _whole(pack)
    if document is None:
        pack["data"].clear()
        return {"decision": "resend", "next_seq": 0}
    pack["complete"], pack["document"] = True, document
    pack["data"].clear()
    return {"decision": "upload", "complete": True}


@handles("client.diag.upload", "client.diag.upload_preauth")
def _diag_upload(ctx):
    state = ctx.state
    scripted = state.diag_script.pop(0) if state.diag_script else None
    if scripted is not None and "code" in scripted:
        return error(scripted["code"], scripted.get("message", "scripted failure"), scripted.get("reason"))
    if scripted is not None and "decision" in scripted:
        return Answer(d=copy.deepcopy(scripted))
    step = ctx.params.get("step")
    answer = _offer(ctx, state) if step == "offer" else _chunk(ctx, state) if step == "chunk" else None
    if answer is None:
        return _params_invalid()
    if scripted is not None:
        answer.update(copy.deepcopy(scripted))
    return Answer(d=answer)


def control_script(state, body):
    answers = body.get("answers")
    if not isinstance(answers, list) or not all(isinstance(a, dict) for a in answers):
        raise ValueError("answers must be a list of maps")
    for answer in answers:
        if "code" in answer and not _int(answer["code"]):
            raise ValueError("code must be an integer")
    state.diag_script.extend(copy.deepcopy(answers))
    return {"queued": len(state.diag_script)}


def control_chunk_bytes(state, body):
    size = body.get("chunk_bytes")
    if not _int(size) or not 1 <= size <= CHUNK_BYTES:
        raise ValueError("chunk_bytes must be 1..262144")
    state.diag_chunk_bytes = size
    return {}


def control_packs(state):
    keep = ("operation", "meta", "pack_bytes", "offers", "chunks", "complete", "document")
    return {"packs": {pack_id: {k: pack[k] for k in keep} for pack_id, pack in state.diag_packs.items()}}
