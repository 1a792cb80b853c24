"""Device simulators for Valkor's tests: each simulated device answers from the
device's side of its protocol, written apart from the drivers."""
