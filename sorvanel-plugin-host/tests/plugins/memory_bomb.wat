;; Declares two GiB of memory at start.
(module
  (memory 32768)
  (func (export "run")))
