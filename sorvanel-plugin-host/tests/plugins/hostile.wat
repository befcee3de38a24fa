;; Plug-in exports that try to take the host down with them.
(module
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory 1)
  (table $t 1 funcref)
  (func (export "spin") (loop $forever (br $forever)))
  (func $recurse (param $n i64) (result i64)
    (i64.add (call $recurse (i64.add (local.get $n) (i64.const 1))) (i64.const 1)))
  (func (export "recurse") (drop (call $recurse (i64.const 0))))
  (func (export "unreachable") unreachable)
  ;; 0 when memory.grow refuses to go past the page limit.
  (func (export "grow_past_limit") (result i32)
    (i32.ne (memory.grow (i32.const 300)) (i32.const -1)))
  ;; 0 when memory.grow within the limit succeeds.
  (func (export "grow_within_limit") (result i32)
    (i32.eq (memory.grow (i32.const 10)) (i32.const -1)))
  ;; 0 when a huge table.grow is refused.
  (func (export "table_grow") (result i32)
    (i32.ne (table.grow $t (ref.null func) (i32.const 400000000)) (i32.const -1)))
  ;; 0 when linear memory cannot take what the kernel's blocks already hold.
  (func (export "grow_after_blocks") (result i32)
    (drop (call $alloc (i64.const 16515072)))
    (i32.ne (memory.grow (i32.const 10)) (i32.const -1)))
  (func (export "huge_alloc") (drop (call $alloc (i64.const 0x10000000000))))
  ;; Sets ever more output, one MiB block after another.
  (func (export "huge_output")
    (local $b i64)
    (loop $more
      (local.set $b (call $alloc (i64.const 1048576)))
      (call $output_set (local.get $b) (i64.const 1048576))
      (br $more))))
