"""The local test panel: the airport's panel API served on loopback for tests and for trying the app."""
