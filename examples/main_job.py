"""The library's main job on real examples: generate standard codes and report what the
utilities say about them (decoding tables join as the decoders land)."""
import velmor_decoder_v3 as vd

print(f"velmor_decoder_v3 {vd.__version__}")
print(f"{'code':<34}{'checks':>8}{'qubits':>8}{'max weight':>12}{'distance est.':>15}")
codes = [
    ("repetition d=9", vd.py_generate_repetition_code_checks(9)),
    ("ring d=5", vd.py_generate_ring_code_checks(5)),
    ("surface (torus) d=5", vd.py_generate_surface_code_checks(5)),
    ("space-time surface d=3, 4 rounds", vd.py_generate_space_time_surface_code_checks(3, 4)),
    ("4.8.8 colour d=7", vd.py_generate_triangular_color_code_4_8_8_checks(7)),
    ("biconnected qLDPC n=64, deg 4", vd.py_generate_biconnected_qldpc_checks(64, 4)),
]
for name, (checks, n) in codes:
    weight = max((len(c) for c in checks), default=0)
    print(f"{name:<34}{len(checks):>8}{n:>8}{weight:>12}{vd.py_estimate_distance(checks, n):>15}")
buf = vd.aligned_syndrome_buffer(1000, 81)
print(f"aligned batch for 81 checks: shape {buf.shape}, row geometry "
      f"{vd.syndrome_buffer_geometry(buf.reshape(-1))}")
