;; Exports that end in each way a plug-in call can end, and exports whose
;; signature is not a plug-in's.
(module
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "error_set" (func $error_set (param i64)))
  (memory (export "memory") 1)
  (data (i32.const 0) "something broke")
  ;; A kernel block holding `len` bytes of linear memory from `ptr`.
  (func $block (param $ptr i32) (param $len i32) (result i64)
    (local $block i64) (local $i i32)
    (local.set $block (call $alloc (i64.extend_i32_u (local.get $len))))
    (block $done
      (loop $copy
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (call $store_u8 (i64.add (local.get $block) (i64.extend_i32_u (local.get $i)))
          (i32.load8_u (i32.add (local.get $ptr) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $copy)))
    (local.get $block))
  (func (export "nothing"))
  (func (export "nonzero") (result i32) (i32.const 7))
  (func (export "fail") (result i32)
    (call $error_set (call $block (i32.const 0) (i32.const 15)))
    (i32.const 1))
  (func (export "fail_with_zero") (result i32)
    (call $error_set (call $block (i32.const 0) (i32.const 15)))
    (i32.const 0))
  (func (export "fail_then_trap")
    (call $error_set (call $block (i32.const 0) (i32.const 15)))
    unreachable)
  (func (export "with_param") (param i32) (result i32) (i32.const 0))
  (func (export "returns_i64") (result i64) (i64.const 0))
  (func (export "returns_two") (result i32 i32) (i32.const 0) (i32.const 0)))
