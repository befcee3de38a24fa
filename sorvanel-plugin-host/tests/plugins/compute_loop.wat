;; A compute loop with no imports, so that the plain interpreter runs it too:
;; 5 million turns of a xorshift generator writing to and reading from
;; linear memory. Returns 0, a plug-in export's success.
(module
  (memory 1)
  (global $sum (mut i32) (i32.const 0))
  (func (export "compute") (result i32)
    (local $i i32) (local $x i32) (local $acc i32)
    (local.set $x (i32.const 12345))
    (local.set $i (i32.const 5000000))
    (loop $next
      (local.set $x (i32.xor (local.get $x) (i32.shl (local.get $x) (i32.const 13))))
      (local.set $x (i32.xor (local.get $x) (i32.shr_u (local.get $x) (i32.const 17))))
      (local.set $x (i32.xor (local.get $x) (i32.shl (local.get $x) (i32.const 5))))
      (i32.store8 (i32.and (local.get $x) (i32.const 0xFFFF)) (local.get $x))
      (local.set $acc
        (i32.add (local.get $acc) (i32.load8_u (i32.and (local.get $i) (i32.const 0xFFFF)))))
      (br_if $next (local.tee $i (i32.sub (local.get $i) (i32.const 1)))))
    (global.set $sum (local.get $acc))
    (i32.const 0)))
