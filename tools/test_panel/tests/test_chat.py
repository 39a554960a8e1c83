"""The customer-service chat: a user's session opened or resumed, messages numbered in order and read
back since a seq with the status, the control API's agent, AI and system messages, the status that
ends a session, failing polls, and one user's session out of another's reach."""
import hashlib
import hmac
import struct
import unittest
import uuid as uuids

from tests.harness import PRE_AUTH, Device, PanelTestCase, new_operation, open_answer

IMAGE = "/api/v3/client/cs/image"
UPLOAD_LABEL = "tessoran-chat-image-upload-auth-v3"
DOWNLOAD_LABEL = "tessoran-chat-image-download-auth-v3"


def proof(label, fields, key):
    message = label.encode() + b"\0" + b"".join(struct.pack(">I", len(f.encode())) + f.encode() for f in fields)
    return hmac.new(hashlib.sha256(key).hexdigest().encode(), message, hashlib.sha256).hexdigest()


class ChatTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.panel.control("/users", {"email": "a@example.test", "password": "secret"})
        self.session = self.sign_in(self.device, "a@example.test")

    def sign_in(self, device, email):
        answer = device.query("auth.login", {"e": email, "k": "secret"}, path=PRE_AUTH, operation=new_operation())
        return answer["d"]["s"]

    def effect(self, action, params, device=None, session=None):
        return (device or self.device).query(action, params, session=session or self.session, operation=new_operation())

    def read(self, action, params, device=None, session=None):
        return (device or self.device).query(action, params, session=session or self.session)

    def test_a_session_is_resumed_until_it_ends(self):
        opened = self.effect("cs.open", {"app_version": "1.2.52", "platform": "linux"})
        uuid = opened["d"]["session_uuid"]
        self.assertEqual(self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"], uuid)
        self.panel.control("/cs/status", {"session_uuid": uuid, "status": "resolved"})
        self.assertNotEqual(self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"], uuid)
        sessions = self.panel.control_get("/cs/sessions")["sessions"]
        self.assertEqual(sessions[0]["opens"][0], {"app_version": "1.2.52", "platform": "linux"})

    def test_messages_are_numbered_and_read_since_a_seq(self):
        uuid = self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"]
        self.assertEqual(self.effect("cs.send", {"session_uuid": uuid, "text": "hello"})["d"]["seq"], 1)
        self.panel.control("/cs/messages", {"session_uuid": uuid, "role": "agent", "text": "how can we help?"})
        self.panel.control("/cs/status", {"session_uuid": uuid, "status": "agent"})
        page = self.read("cs.history", {"session_uuid": uuid, "since": 0})["d"]
        self.assertEqual(page["status"], "agent")
        self.assertEqual([(m["seq"], m["role"], m["text"]) for m in page["messages"]],
                         [(1, "user", "hello"), (2, "agent", "how can we help?")])
        self.assertRegex(page["messages"][0]["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual([m["seq"] for m in self.read("cs.history", {"session_uuid": uuid, "since": 1})["d"]["messages"]],
                         [2])

    def test_an_ended_session_takes_no_more_messages(self):
        uuid = self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"]
        self.panel.control("/cs/status", {"session_uuid": uuid, "status": "closed"})
        self.assertEqual(self.effect("cs.send", {"session_uuid": uuid, "text": "late"})["c"], 4009)
        self.assertEqual(self.read("cs.history", {"session_uuid": uuid, "since": 0})["d"]["status"], "closed")

    def test_failing_polls_fail_as_many_reads(self):
        uuid = self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"]
        self.panel.control("/cs/fail-polls", {"count": 2})
        codes = [self.read("cs.history", {"session_uuid": uuid, "since": 0})["c"] for _ in range(3)]
        self.assertEqual(codes, [5000, 5000, 0])

    def test_another_users_session_is_not_found(self):
        uuid = self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"]
        self.panel.control("/users", {"email": "b@example.test", "password": "secret"})
        other = Device(self.panel)
        session = self.sign_in(other, "b@example.test")
        self.assertEqual(self.effect("cs.send", {"session_uuid": uuid, "text": "x"}, other, session)["c"], 4004)
        self.assertEqual(self.read("cs.history", {"session_uuid": uuid, "since": 0}, other, session)["c"], 4004)


    def upload(self, uuid, image, operation=None, created_at=1767225600, tamper=False):
        operation = operation or str(uuids.uuid4())
        fields = [self.device.airport, self.device.device_id, self.device.key_id, self.session, operation,
                  str(created_at), uuid, hashlib.sha256(image).hexdigest()]
        headers = {**self.device.headers(), "Authorization": "Bearer " + self.session, "X-CS-Session-UUID": uuid,
                   "X-CS-Image-Proof": proof(UPLOAD_LABEL, fields, self.device.key) if not tamper else "0" * 64,
                   "X-Client-Operation-Receipt": "completed-v1", "Idempotency-Key": operation,
                   "X-Client-Operation-Created-At": str(created_at), "Content-Type": "application/octet-stream"}
        response = self.panel.request("POST", IMAGE, image, headers)
        if response.status != 200:
            return response.status, None
        return response.status, open_answer(self.device.key, response.json(), self.panel.now())

    def download(self, uuid, seq):
        fields = [self.device.airport, self.device.device_id, self.device.key_id, self.session, uuid, str(seq)]
        headers = {**self.device.headers(), "Authorization": "Bearer " + self.session, "X-CS-Session-UUID": uuid,
                   "X-CS-Image-Proof": proof(DOWNLOAD_LABEL, fields, self.device.key), "X-CS-Seq": str(seq)}
        response = self.panel.request("GET", IMAGE, None, headers)
        return response.status, response.body

    def test_an_image_is_one_message_per_operation_and_read_back_raw(self):
        uuid = self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"]
        operation = str(uuids.uuid4())
        status, answer = self.upload(uuid, b"png bytes", operation)
        self.assertEqual((status, answer["c"], answer["d"]), (200, 0, {"seq": 1}))
        self.assertEqual(answer["operation_receipt"], {"state": "completed", "id": operation, "created_at": 1767225600})
        # The same operation again is answered as before and adds nothing.
        self.assertEqual(self.upload(uuid, b"png bytes", operation)[1]["d"], {"seq": 1})
        history = self.read("cs.history", {"session_uuid": uuid, "since": 0})["d"]["messages"]
        self.assertEqual([(m["seq"], m["content_type"]) for m in history], [(1, "image")])
        self.assertEqual(self.download(uuid, 1), (200, b"png bytes"))
        self.assertEqual(self.download(uuid, 2), (200, b""))

    def test_refusals(self):
        uuid = self.effect("cs.open", {"app_version": "1.2.52"})["d"]["session_uuid"]
        self.assertEqual(self.upload(uuid, b"png", tamper=True)[0], 403)
        self.assertEqual(self.upload("cs-unknown", b"png")[0], 404)
        self.assertEqual(self.upload(uuid, b"")[1]["c"], 4001)
        self.panel.control("/cs/status", {"session_uuid": uuid, "status": "closed"})
        self.assertEqual(self.upload(uuid, b"png")[1]["c"], 4009)


if __name__ == "__main__":
    unittest.main()
