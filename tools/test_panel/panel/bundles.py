"""Policy bundles the panel publishes per (airport, user), signed with the document key, and the
"user.bundle_runtime_fetch" answers built from them.

Rules of the answer (for the client's fetch loop):
- Every publish and every withdrawal moves the feed's counter on; a published envelope takes the
  counter as its "sequence" unless the control call names one, and its kind records the counter
  as its change mark.
- "signature": standard base64 of the Ed25519 signature, under the document key, of the canonical
  JSON (members sorted by UTF-16 code units, no white space) of the envelope without "signature".
- A requested kind whose change mark lies above its cursor ("since_sequence"[kind], else
  "since_seq") is named in "next_since_sequence" with its mark, and every live envelope of the kind
  is sent, oldest sequence first: a snapshot. A kind named with no envelope is withdrawn whole.
  Kinds that did not change are neither named nor sent.
- With a "bundle_runtime" descriptor, a requested kind that the descriptor does not list, or one
  of whose live envelopes has a "payload_version" (1 when absent) outside the listed range, is
  sent in "skipped" ({"payload_kind", "reason"}) instead; without a descriptor nothing is skipped.
- "next_since_seq": the highest mark among the kinds named, or the request's "since_seq".
- "kill_switch_state", only while a verdict is set: {"authoritative": true, "engaged",
  "evaluated_scopes"}; the scopes default to ["global", "airport", "user"].

Control: POST /bundles/publish {"user_id", "airport_id"?, "envelope"} answers the signed envelope;
POST /bundles/withdraw {"user_id", "airport_id"?, "bundle_id"}; POST /bundles/verdict {"user_id",
"airport_id"?, "engaged": bool or null (null drops the verdict), "evaluated_scopes"?}; GET
/bundles/trust answers {"public_key"}: the key a core checks the signatures with.
"""
import copy
from dataclasses import dataclass, field
from typing import Optional

from .canonical import canonical_json

DEFAULT_SCOPES = ["global", "airport", "user"]


class BundleError(ValueError):
    pass


@dataclass
class BundleFeed:
    counter: int = 0
    envelopes: dict = field(default_factory=dict)  # bundle id -> signed envelope
    marks: dict = field(default_factory=dict)  # kind -> the counter at its last change
    verdict: Optional[dict] = None

    def publish(self, documents, envelope):
        if not isinstance(envelope, dict):
            raise BundleError("envelope must be a JSON object")
        bundle_id, kind = envelope.get("bundle_id"), envelope.get("payload_kind")
        if not isinstance(bundle_id, str) or not bundle_id or not isinstance(kind, str) or not kind:
            raise BundleError("envelope needs a bundle_id and a payload_kind")
        if not isinstance(envelope.get("payload"), dict):
            raise BundleError("envelope needs a payload object")
        self.counter += 1
        signed = {k: copy.deepcopy(v) for k, v in envelope.items() if k != "signature"}
        signed.setdefault("sequence", self.counter)
        signed["signature"] = documents.sign(canonical_json(signed))["signature"]
        previous = self.envelopes.get(bundle_id)
        if previous is not None:
            self.marks[previous["payload_kind"]] = self.counter
        self.envelopes[bundle_id] = signed
        self.marks[kind] = self.counter
        return signed

    def withdraw(self, bundle_id):
        envelope = self.envelopes.pop(bundle_id, None)
        if envelope is None:
            raise BundleError("unknown bundle_id")
        self.counter += 1
        self.marks[envelope["payload_kind"]] = self.counter

    def set_verdict(self, engaged, scopes):
        if engaged is None:
            self.verdict = None
            return
        if not isinstance(engaged, bool):
            raise BundleError("engaged must be true, false or null")
        if not isinstance(scopes, list) or not scopes or not all(isinstance(s, str) and s for s in scopes):
            raise BundleError("evaluated_scopes must be a list of scope names")
        self.verdict = {"authoritative": True, "engaged": engaged, "evaluated_scopes": list(scopes)}

    def fetch(self, since_seq, kinds, cursors, descriptor):
        ranges = descriptor.get("payload_kinds") if isinstance(descriptor, dict) else None
        named, sent, skipped = {}, [], []
        for kind in kinds:
            mark = self.marks.get(kind, 0)
            if mark <= cursors.get(kind, since_seq):
                continue
            live = sorted((e for e in self.envelopes.values() if e["payload_kind"] == kind),
                          key=lambda e: (e.get("sequence", 0), e["bundle_id"]))
            if ranges is not None and not _carried(kind, live, ranges):
                skipped.append({"payload_kind": kind, "reason": "payload_version_unsupported"})
                continue
            named[kind] = mark
            sent.extend(copy.deepcopy(live))
        answer = {"envelopes": sent, "next_since_seq": max([since_seq, *named.values()]),
                  "next_since_sequence": named, "skipped": skipped}
        if self.verdict is not None:
            answer["kill_switch_state"] = copy.deepcopy(self.verdict)
        return answer


def _carried(kind, live, ranges):
    span = ranges.get(kind)
    if not isinstance(span, dict):
        return False
    low, high = span.get("min_version"), span.get("max_version")
    if not isinstance(low, int) or not isinstance(high, int):
        return False
    return all(low <= e.get("payload_version", 1) <= high for e in live)


def feed(state, airport_id, user_id):
    return state.bundle_feeds.setdefault((airport_id, user_id), BundleFeed())


def read_fetch_params(params):
    """(since_seq, kinds, cursors, descriptor), or None when the parameters are malformed."""
    since_seq, kinds = params.get("since_seq"), params.get("payload_kinds")
    cursors, descriptor = params.get("since_sequence", {}), params.get("bundle_runtime")
    if not _is_count(since_seq) or not isinstance(kinds, list) or not all(isinstance(k, str) for k in kinds):
        return None
    if not isinstance(cursors, dict) or not all(_is_count(v) for v in cursors.values()):
        return None
    if descriptor is not None and not isinstance(descriptor, dict):
        return None
    return since_seq, kinds, cursors, descriptor


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0
