;; A start function that never ends.
(module
  (func $start (loop $forever (br $forever)))
  (start $start)
  (func (export "run")))
