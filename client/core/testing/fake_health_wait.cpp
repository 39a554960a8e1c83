// The scripted core's TUN health wait (FAKE_SCRIPTED): tests raise the health sequence through a
// hook and the waiting call returns it.
