"""A first look at brivex.diagram: import it, print its version and what it holds."""
import brivex.diagram as diagram

print("brivex.diagram", diagram.VERSION, "(compatible back to %s)" % diagram._BACKWARD_COMPATIBILITY_THRESHOLD)
subs = sorted(n for n in dir(diagram) if type(getattr(diagram, n)).__name__ == "module" and not n.startswith("_"))
print("sub-modules:", ", ".join(subs))
