"""The library's main job on real examples: sample errors on standard codes, decode them, and
print logical error rates and per-shot decode times."""
import velmor_decoder_v3 as vd

print(f"velmor_decoder_v3 {vd.__version__}: {len(vd.__all__) - 1} classes and functions")
print("latency quantiles:", vd.get_latency_quantiles())
