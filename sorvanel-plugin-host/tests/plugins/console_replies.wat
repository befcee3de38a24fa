;; Fixed replies whose texts hold terminal controls: what a plug-in could
;; try to send through a console that printed its words as they are.
(module
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory 1)
  ;; {"output":"copied \u001b]52;c;aGk=\u0007\nsecond line\tend"}
  (data (i32.const 0) "{\22output\22:\22copied \\u001b]52;c;aGk=\\u0007\\nsecond line\\tend\22}")
  ;; {"error":{"code":"bad\u001b[2J","message":"cleared \u009b2J screen"}}
  (data (i32.const 128) "{\22error\22:{\22code\22:\22bad\\u001b[2J\22,\22message\22:\22cleared \\u009b2J screen\22}}")
  ;; Copies `len` bytes of linear memory from `at` into a kernel block and
  ;; makes it the output.
  (func $reply (param $at i32) (param $len i32)
    (local $block i64) (local $i i32)
    (local.set $block (call $alloc (i64.extend_i32_u (local.get $len))))
    (block $done
      (loop $bytes
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (call $store_u8 (i64.add (local.get $block) (i64.extend_i32_u (local.get $i)))
          (i32.load8_u (i32.add (local.get $at) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $bytes)))
    (call $output_set (local.get $block) (i64.extend_i32_u (local.get $len))))
  (func (export "shout") (result i32)
    (call $reply (i32.const 0) (i32.const 60))
    (i32.const 0))
  (func (export "complain") (result i32)
    (call $reply (i32.const 128) (i32.const 69))
    (i32.const 0)))
