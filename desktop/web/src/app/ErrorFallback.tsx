// Shown in place of the whole interface after a rendering error. Not localised on purpose: the
// catalogue may be what failed.
export function ErrorFallback({ error, resetError }: { error: unknown; resetError: () => void }) {
  return (
    <div
      role="alert"
      style={{
        padding: 20,
        minHeight: '100vh',
        boxSizing: 'border-box',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        textAlign: 'center',
        fontFamily: '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
      }}
    >
      <h2>Application Error</h2>
      <p>Something went wrong. Please try refreshing the page.</p>
      <details style={{ textAlign: 'left', maxWidth: 600, marginBottom: 16 }}>
        <summary>Error details</summary>
        <pre style={{ fontSize: 12, color: '#666', whiteSpace: 'pre-wrap' }}>{String(error instanceof Error ? error.stack || error.message : error)}</pre>
      </details>
      <button
        type="button"
        onClick={resetError}
        style={{ background: '#1976d2', color: '#fff', border: 'none', borderRadius: 4, padding: '8px 16px', cursor: 'pointer' }}
      >
        Retry
      </button>
    </div>
  );
}
