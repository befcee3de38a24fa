;; Answers a call with a reply whose output is "echo: " and the caller's
;; input text. The call document starts {"capability":"…","input":"…", so the
;; reply is the document from the input's text on, behind {"output":"echo: ;
;; the members after it are ones a reply ignores. The search for ,"input":"
;; cannot stop inside the capability id: a quote there is escaped.
(module
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory 1)
  ;; The member to find (10 bytes) and the reply's start (17 bytes).
  (data (i32.const 0) ",\"input\":\"")
  (data (i32.const 16) "{\"output\":\"echo: ")
  (func $matches (param $at i64) (result i32)
    (local $j i32)
    (block $no
      (loop $next
        (br_if $no (i32.ne (call $input_load_u8 (i64.add (local.get $at) (i64.extend_i32_u (local.get $j))))
                           (i32.load8_u (local.get $j))))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br_if $next (i32.lt_u (local.get $j) (i32.const 10))))
      (return (i32.const 1)))
    (i32.const 0))
  (func (export "echo") (result i32)
    (local $n i64) (local $at i64) (local $rest i64) (local $block i64) (local $i i64)
    (local.set $n (call $input_length))
    (block $found
      (loop $search
        (if (i64.gt_u (i64.add (local.get $at) (i64.const 10)) (local.get $n))
          (then (return (i32.const 1))))
        (br_if $found (call $matches (local.get $at)))
        (local.set $at (i64.add (local.get $at) (i64.const 1)))
        (br $search)))
    (local.set $at (i64.add (local.get $at) (i64.const 10)))
    (local.set $rest (i64.sub (local.get $n) (local.get $at)))
    (local.set $block (call $alloc (i64.add (local.get $rest) (i64.const 17))))
    (block $done
      (loop $head
        (br_if $done (i64.ge_u (local.get $i) (i64.const 17)))
        (call $store_u8 (i64.add (local.get $block) (local.get $i))
          (i32.load8_u (i32.add (i32.const 16) (i32.wrap_i64 (local.get $i)))))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $head)))
    (local.set $i (i64.const 0))
    (block $done
      (loop $tail
        (br_if $done (i64.ge_u (local.get $i) (local.get $rest)))
        (call $store_u8 (i64.add (local.get $block) (i64.add (i64.const 17) (local.get $i)))
          (call $input_load_u8 (i64.add (local.get $at) (local.get $i))))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $tail)))
    (call $output_set (local.get $block) (i64.add (local.get $rest) (i64.const 17)))
    (i32.const 0)))
