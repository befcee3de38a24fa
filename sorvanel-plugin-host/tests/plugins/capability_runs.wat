;; Capabilities that make host calls the way a real plug-in would, for whole
;; runs: requests are copied from the module's own data into kernel blocks,
;; and each capability that gets to its end answers {"output":"ok"}.
(module
  (import "extism:host/user" "sorvanel_log" (func $log (param i64) (result i64)))
  (import "extism:host/user" "sorvanel_infer" (func $infer (param i64) (result i64)))
  (import "extism:host/user" "sorvanel_storage_get" (func $storage_get (param i64) (result i64)))
  (import "extism:host/user" "sorvanel_storage_set" (func $storage_set (param i64) (result i64)))
  (import "extism:host/user" "sorvanel_clipboard_read" (func $clipboard_read (param i64) (result i64)))
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory 1)
  (data (i32.const 0) "{\22output\22:\22ok\22}")          ;; 15 bytes
  (data (i32.const 32) "x")                               ;; 1 byte
  (data (i32.const 64) "{\22key\22:\22k\22,\22value\22:\22v\22}")  ;; 23 bytes
  (data (i32.const 128) "{\22prompt\22:\22hi\22}")          ;; 15 bytes
  ;; A kernel block holding `len` bytes of linear memory from `at`.
  (func $block (param $at i32) (param $len i32) (result i64)
    (local $b i64) (local $i i32)
    (local.set $b (call $alloc (i64.extend_i32_u (local.get $len))))
    (block $done
      (loop $copy
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (call $store_u8 (i64.add (local.get $b) (i64.extend_i32_u (local.get $i)))
          (i32.load8_u (i32.add (local.get $at) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $copy)))
    (local.get $b))
  (func $ok (result i32)
    (call $output_set (call $block (i32.const 0) (i32.const 15)) (i64.const 15))
    (i32.const 0))
  (func (export "read_clipboard") (result i32)
    (drop (call $clipboard_read (i64.const 0)))
    (call $ok))
  (func (export "log_65_times") (result i32)
    (local $i i32)
    (loop $again
      (drop (call $log (call $block (i32.const 32) (i32.const 1))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $i) (i32.const 65))))
    (call $ok))
  (func (export "bad_offset") (result i32)
    (drop (call $storage_get (i64.const 0x7FFFFFFF)))
    (call $ok))
  (func (export "store_and_log") (result i32)
    (drop (call $storage_set (call $block (i32.const 64) (i32.const 23))))
    (drop (call $log (call $block (i32.const 32) (i32.const 1))))
    (call $ok))
  (func (export "ask_model") (result i32)
    (drop (call $infer (call $block (i32.const 128) (i32.const 15))))
    (call $ok)))
