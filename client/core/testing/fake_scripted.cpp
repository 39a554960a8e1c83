// The scripted core's run-time answers (FAKE_SCRIPTED): codes, delays, state, lifecycle, documents
// and last error, set by tests through the fake_script_* hooks.
