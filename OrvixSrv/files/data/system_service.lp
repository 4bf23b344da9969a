<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{ TITLE }}</title>
<link rel="icon" href="/favicon.ico">
<link rel="stylesheet" href="/css/system_service.css">
</head>
<body>
<header class="service-header"><h1>{{ TITLE }}</h1></header>
<main id="content" class="service-main">{{ content|html }}{{ page }}</main>
<script src="/js/system_service.js"></script>
</body>
</html>
