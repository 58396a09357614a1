import { Download } from "lucide-react";
import { dragRegion } from "./dragRegion";

export function LoadingView() {
  return (
    <main className="app-shell layout-loading" {...dragRegion}>
      <div className="layout-loader" {...dragRegion}>
        <span className="brand-mark">
          <Download size={16} strokeWidth={2.3} aria-hidden="true" />
        </span>
        <span className="layout-spinner" role="status" aria-label="Loading" />
      </div>
    </main>
  );
}
