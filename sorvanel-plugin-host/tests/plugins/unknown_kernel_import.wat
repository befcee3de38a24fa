(module
  (import "extism:host/env" "reset_everything" (func (param i64)))
  (func (export "run")))
